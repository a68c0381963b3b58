; Example installer: asks for Microsoft Developer Studio to be closed before
; it copies any of the product's files, once the user has pressed Install,
; and stops while it is still open. Inno Setup 6; compiled with ISCC in a
; folder that holds velmoric.iss, devstudio-gate.iss, devstudio-gate.exe,
; devstudio-check.dll and velmoric.txt.
[Setup]
AppName=Velmoric
AppVersion=1.0.0
AppPublisher=Velmoric
; No rights beyond the user's: neither the gate nor the one file it installs
; needs more.
PrivilegesRequired=lowest
DefaultDirName={localappdata}\Velmoric
DisableDirPage=yes
DisableProgramGroupPage=yes
OutputDir=.
OutputBaseFilename=velmoric-setup

; The gate and the check (include/devstudio-gate.iss): both files in the
; setup, and the PrepareToInstall that runs them, beside any of the script's.
#include "devstudio-gate.iss"

[Files]
Source: "velmoric.txt"; DestDir: "{app}"
