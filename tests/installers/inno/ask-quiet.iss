; An author's script with devstudio-gate.iss's defines: the gate asks under
; /SILENT or /VERYSILENT with /SUPPRESSMSGBOXES too, and Setup stops with a
; text of the author's, which has an apostrophe.
[Setup]
AppName=Velmoric
AppVersion=1.0.0
AppPublisher=Velmoric
PrivilegesRequired=lowest
DefaultDirName={localappdata}\Velmoric
DisableDirPage=yes
DisableProgramGroupPage=yes
OutputDir=.
OutputBaseFilename=ask-quiet-setup

#define DevStudioGateAskWhenQuiet
#define DevStudioGateStillOpenText "Developer Studio is still open, so Velmoric's files were left alone."
#include "devstudio-gate.iss"

[Files]
Source: "velmoric.txt"; DestDir: "{app}"
