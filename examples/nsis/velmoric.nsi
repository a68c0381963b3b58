; Example installer: asks for Microsoft Developer Studio to be closed before
; it copies any of the product's files, once the user has pressed Install.
; Built with makensis in a folder that holds devstudio-gate.exe and
; velmoric.txt.
Unicode true
Name "Velmoric"
OutFile "velmoric-installer.exe"
; No rights beyond the user's: neither the gate nor the one file it installs
; needs more.
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Velmoric"

Page directory
Page instfiles

Section
  ; The gate first, from the installer's temporary folder (removed when the
  ; installer ends), waited for; then the product's files.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\devstudio-gate.exe" "devstudio-gate.exe"
  ExecWait '"$PLUGINSDIR\devstudio-gate.exe"'

  SetOutPath "$INSTDIR"
  File "velmoric.txt"
SectionEnd
