; Example installer: asks for Microsoft Developer Studio to be closed as it
; starts, before its first page, and ends there while it is still open.
; Otherwise as velmoric.nsi.
Unicode true
!include "devstudio-gate.nsh"
Name "Velmoric"
OutFile "velmoric-oninit-installer.exe"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Velmoric"

Page directory
Page instfiles

Function .onInit
  ; Before any page: the gate, then the check, which ends the installer
  ; (exit status 2) while Developer Studio is still open.
  ${DevStudioGateOnInit}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  File "velmoric.txt"
SectionEnd
