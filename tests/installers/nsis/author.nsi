; Test installer: an author's own script around the header's Section form,
; with an .onInit of its own, its own $0 and stack, and sections before and
; after the gate's. The gate must not change what the script keeps ($0, the
; stack), nor the script what the gate decides: $0 is "0", the check's "go
; on", when the gate starts; and a status of the script's own is set
; before it, which a stop of the gate's must not end with. Ends with 9 where
; the gate changed them.
Unicode true
!include LogicLib.nsh
!include "devstudio-gate.nsh"
Name "Velmoric"
OutFile "author-installer.exe"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Velmoric"

Page directory
Page instfiles

Function .onInit
  StrCpy $0 "0"
  Push "kept"
  SetErrorLevel 0
FunctionEnd

Section "Before"
  StrCpy $1 "before"
SectionEnd

Section "Main"
  ${DevStudioGate}
  Pop $2
  ${If} $0 != "0"
  ${OrIf} $2 != "kept"
  ${OrIf} $1 != "before"
    SetErrorLevel 9
    Abort "The gate changed the script's own: 0=$0 stack=$2 1=$1"
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "velmoric.txt"
SectionEnd

Section "After"
  ${If} $0 != "0"
    SetErrorLevel 9
    Abort "$$0 changed after the gate: $0"
  ${EndIf}
SectionEnd
