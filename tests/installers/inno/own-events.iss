; An author's script with its own PrepareToInstall, InitializeSetup and
; NextButtonClick beside devstudio-gate.iss's: each writes a line
; "Author: ..." to Setup's /LOG, which tells the tests which of them ran, in
; what order, and whether the include's PrepareToInstall had run before the
; script's own. With /OWNSTOP=yes the script's own PrepareToInstall stops
; Setup with a message of its own.
[Setup]
AppName=Velmoric
AppVersion=1.0.0
AppPublisher=Velmoric
PrivilegesRequired=lowest
DefaultDirName={localappdata}\Velmoric
DisableDirPage=yes
DisableProgramGroupPage=yes
OutputDir=.
OutputBaseFilename=own-events-setup

#include "devstudio-gate.iss"

[Files]
Source: "velmoric.txt"; DestDir: "{app}"

[Code]
function InitializeSetup: Boolean;
begin
  Log('Author: InitializeSetup');
  Result := True;
end;

function NextButtonClick(CurPageID: Integer): Boolean;
begin
  Log('Author: NextButtonClick ' + IntToStr(CurPageID));
  Result := True;
end;

function PrepareToInstall(var NeedsRestart: Boolean): String;
begin
  // The include's PrepareToInstall leaves the gate's copy in {tmp}.
  if FileExists(ExpandConstant('{tmp}\devstudio-gate.exe')) then
    Log('Author: PrepareToInstall, the gate already extracted')
  else
    Log('Author: PrepareToInstall, no gate yet');
  if ExpandConstant('{param:OWNSTOP|no}') = 'yes' then
    Result := 'Velmoric''s own check stopped the installation.'
  else
    Result := '';
end;
