; Test installer: an author's own .onInit with the header's .onInit form
; among its own lines, which use $0 and the stack. As author.nsi: $0 is "0"
; when the gate starts, and the script ends with 9 where the gate changed
; what it keeps.
Unicode true
!include LogicLib.nsh
!include "devstudio-gate.nsh"
Name "Velmoric"
OutFile "author-oninit-installer.exe"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Velmoric"

Page directory
Page instfiles

Function .onInit
  StrCpy $0 "0"
  Push "kept"
  ${DevStudioGateOnInit}
  Pop $1
  ${If} $0 != "0"
  ${OrIf} $1 != "kept"
    SetErrorLevel 9
    Abort
  ${EndIf}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  File "velmoric.txt"
SectionEnd
