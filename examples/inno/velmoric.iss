; Example installer: asks for Microsoft Developer Studio to be closed before
; it copies any of the product's files, once the user has pressed Install.
; Inno Setup 6; compiled with ISCC in a folder that holds velmoric.iss,
; devstudio-gate.exe and velmoric.txt.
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

[Files]
; Carried in the setup but not installed: PrepareToInstall extracts it.
Source: "devstudio-gate.exe"; Flags: dontcopy
Source: "velmoric.txt"; DestDir: "{app}"

[Code]
// Called once the user has pressed Install (or at once in a silent
// install), before any file is copied; [Run] would come too late, after
// the files are in place.
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  ResultCode: Integer;
begin
  // The gate, from the setup's temporary folder (removed when setup ends),
  // waited for. It exits with 0 whatever the user answered.
  ExtractTemporaryFile('devstudio-gate.exe');
  Exec(ExpandConstant('{tmp}\devstudio-gate.exe'), '', '', SW_SHOW, ewWaitUntilTerminated, ResultCode);
  Result := '';
end;
