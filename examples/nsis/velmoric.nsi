; Example installer: asks for Microsoft Developer Studio to be closed before
; it copies any of the product's files, once the user has pressed Install,
; and stops while it is still open. Built with makensis in a folder that
; holds devstudio-gate.nsh, devstudio-gate.exe, devstudio-check.dll,
; devstudio-check-x64.dll and velmoric.txt.
Unicode true
!include "devstudio-gate.nsh"
Name "Velmoric"
OutFile "velmoric-installer.exe"
; No rights beyond the user's: neither the gate nor the one file it installs
; needs more.
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Velmoric"

Page directory
Page instfiles

Section
  ; Before the product's first file: the gate, then the check, which stops
  ; the installer (exit status 2) while Developer Studio is still open.
  ${DevStudioGate}
  SetOutPath "$INSTDIR"
  File "velmoric.txt"
SectionEnd
