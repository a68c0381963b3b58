; An author's script with devstudio-gate.iss's defines: the gate asks under
; /SILENT or /VERYSILENT with /SUPPRESSMSGBOXES too, run as SYSTEM the users
; are asked, for a minute at most, and Setup stops with texts of the
; author's, which have an apostrophe. Built also with a text file in the
; DLL's place (tests/installers' check_broken).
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
#define DevStudioGateAskUser
#define DevStudioGateAskMinutes 1
#define DevStudioGateStillOpenText "Developer Studio is still open, so Velmoric's files were left alone."
#define DevStudioGateNotCheckedText "Velmoric's check for Developer Studio could not run: %1."
#include "devstudio-gate.iss"

[Files]
Source: "velmoric.txt"; DestDir: "{app}"
