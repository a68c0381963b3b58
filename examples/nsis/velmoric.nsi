; Example installer: asks for Microsoft Developer Studio to be closed before
; it copies any of the product's files, once the user has pressed Install,
; and stops while it is still open. Built with makensis in a folder that
; holds devstudio-gate.exe, devstudio-check.dll and velmoric.txt.
Unicode true
!include LogicLib.nsh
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
  ; installer ends), waited for; then the check: still open means the user
  ; cancelled, and the installer stops (exit status 2) before the product's
  ; files. ?u unloads the DLL, so that the folder can be removed.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\devstudio-gate.exe" "devstudio-gate.exe"
  ; /S shows no box: there the gate is skipped and the check alone decides.
  ; Drop this line to have the gate ask in a silent install too.
  IfSilent +3
  ExecWait '"$PLUGINSDIR\devstudio-gate.exe"'
  ; The wizard, in front as it started the gate, takes the front back.
  BringToFront
  File "/oname=$PLUGINSDIR\devstudio-check.dll" "devstudio-check.dll"
  System::Call '"$PLUGINSDIR\devstudio-check.dll"::IsDevStudioOpen() i .r0 ?u'
  ${If} $0 == 1
    MessageBox MB_OK|MB_ICONSTOP "Microsoft Developer Studio is still open, so Velmoric was not installed. Close Developer Studio and run the installation again." /SD IDOK
    Abort "Not installed: Microsoft Developer Studio is still open."
  ${ElseIf} $0 != 0
    ; Anything but 0 stops: "error" when the DLL did not load, which <>, a
    ; comparison of numbers, would take for 0.
    MessageBox MB_OK|MB_ICONSTOP "The check for Microsoft Developer Studio could not run ($0), so Velmoric was not installed." /SD IDOK
    ; A status of its own, which deployment tools read as a failure, not as
    ; "try again later" (2, after Developer Studio was left open).
    SetErrorLevel 1603
    Abort "Not installed: the check for Microsoft Developer Studio could not run."
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "velmoric.txt"
SectionEnd
