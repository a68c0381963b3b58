; Example installer: asks for Microsoft Developer Studio to be closed as it
; starts, before its first page, and ends there while it is still open.
; Otherwise as velmoric.nsi.
Unicode true
!include LogicLib.nsh
Name "Velmoric"
OutFile "velmoric-oninit-installer.exe"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Velmoric"

Page directory
Page instfiles

Function .onInit
  ; The gate, from the installer's temporary folder (removed when the
  ; installer ends), waited for before any page is shown; then the check:
  ; still open means the user cancelled, and the installer ends (exit
  ; status 2) before its first page.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\devstudio-gate.exe" "devstudio-gate.exe"
  ; /S shows no box: there the gate is skipped and the check alone decides.
  ; Drop this line to have the gate ask in a silent install too.
  IfSilent +3
  ; No window of ours is in front yet: hand on our right to the foreground
  ; (ASFW_ANY), so that the gate's box may come up in front.
  System::Call 'user32::AllowSetForegroundWindow(i -1)'
  ExecWait '"$PLUGINSDIR\devstudio-gate.exe"'
  File "/oname=$PLUGINSDIR\devstudio-check.dll" "devstudio-check.dll"
  System::Call '"$PLUGINSDIR\devstudio-check.dll"::IsDevStudioOpen() i .r0 ?u'
  ${If} $0 == 1
    MessageBox MB_OK|MB_ICONSTOP "Microsoft Developer Studio is still open, so Velmoric was not installed. Close Developer Studio and run the installation again." /SD IDOK
    Abort
  ${ElseIf} $0 != 0
    ; Anything but 0 stops: "error" when the DLL did not load, which <>, a
    ; comparison of numbers, would take for 0.
    MessageBox MB_OK|MB_ICONSTOP "The check for Microsoft Developer Studio could not run ($0), so Velmoric was not installed." /SD IDOK
    ; A status of its own, which deployment tools read as a failure, not as
    ; "try again later" (2, after Developer Studio was left open).
    SetErrorLevel 1603
    Abort
  ${EndIf}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  File "velmoric.txt"
SectionEnd
