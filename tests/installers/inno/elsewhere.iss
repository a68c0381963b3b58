; An author's script that keeps devstudio-gate.iss and both files in a
; folder of its own (gate\), not beside the script: the include finds them
; beside itself.
[Setup]
AppName=Velmoric
AppVersion=1.0.0
AppPublisher=Velmoric
PrivilegesRequired=lowest
DefaultDirName={localappdata}\Velmoric
DisableDirPage=yes
DisableProgramGroupPage=yes
OutputDir=.
OutputBaseFilename=elsewhere-setup

#include "gate\devstudio-gate.iss"

[Files]
Source: "velmoric.txt"; DestDir: "{app}"
