; Example installer: asks for Microsoft Developer Studio to be closed as it
; starts, before its first page. Otherwise as velmoric.nsi.
Unicode true
Name "Velmoric"
OutFile "velmoric-oninit-installer.exe"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Velmoric"

Page directory
Page instfiles

Function .onInit
  ; The gate, from the installer's temporary folder (removed when the
  ; installer ends), waited for before any page is shown.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\devstudio-gate.exe" "devstudio-gate.exe"
  ExecWait '"$PLUGINSDIR\devstudio-gate.exe"'
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  File "velmoric.txt"
SectionEnd
