; An author's script that includes devstudio-gate.iss twice, as a script
; and a file it includes may each do: the second #include adds nothing, and
; the gate asks once.
[Setup]
AppName=Velmoric
AppVersion=1.0.0
AppPublisher=Velmoric
PrivilegesRequired=lowest
DefaultDirName={localappdata}\Velmoric
DisableDirPage=yes
DisableProgramGroupPage=yes
OutputDir=.
OutputBaseFilename=twice-setup

#include "devstudio-gate.iss"
#include "devstudio-gate.iss"

[Files]
Source: "velmoric.txt"; DestDir: "{app}"
