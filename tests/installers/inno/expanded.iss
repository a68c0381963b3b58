; The example's use of devstudio-gate.iss, written out as Inno Setup's
; compiler sees it once the preprocessor has run (expanded.txt): the recipe
; in full for an author who cannot include it, as docs/inno.md quotes it
; (installers.readme).
[Setup]
AppName=Velmoric
AppVersion=1.0.0
AppPublisher=Velmoric
PrivilegesRequired=lowest
DefaultDirName={localappdata}\Velmoric
DisableDirPage=yes
DisableProgramGroupPage=yes
OutputDir=.
OutputBaseFilename=expanded-setup

#include "devstudio-gate.iss"

[Files]
Source: "velmoric.txt"; DestDir: "{app}"

#expr SaveToFile(AddBackslash(SourcePath) + "expanded.txt")
