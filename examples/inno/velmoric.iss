; Example installer: asks for Microsoft Developer Studio to be closed before
; it copies any of the product's files, once the user has pressed Install,
; and stops while it is still open. Inno Setup 6; compiled with ISCC in a
; folder that holds velmoric.iss, devstudio-gate.exe, devstudio-check.dll
; and velmoric.txt.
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
; Carried in the setup but not installed: PrepareToInstall extracts the
; gate, and Setup the DLL for its first call.
Source: "devstudio-gate.exe"; Flags: dontcopy
Source: "devstudio-check.dll"; Flags: dontcopy
Source: "velmoric.txt"; DestDir: "{app}"

[Code]
// Non-zero while Developer Studio is open. Setup writes the DLL to {tmp}
// and loads it at the first call (delayload), and unloads it as it ends.
function IsDevStudioOpen: Integer;
  external 'IsDevStudioOpen@files:devstudio-check.dll stdcall delayload';

// Hands on the caller's right to bring a window to the foreground, to any
// process (ASFW_ANY); it works only while the caller holds that right.
function AllowSetForegroundWindow(ProcessId: Cardinal): Integer;
  external 'AllowSetForegroundWindow@user32.dll stdcall';

// Whether Setup was started with /SUPPRESSMSGBOXES, which it has no function
// for: it reads its options with no regard to case.
function MsgBoxesSuppressed: Boolean;
var
  I: Integer;
begin
  Result := False;
  for I := 1 to ParamCount do
    if CompareText(ParamStr(I), '/SUPPRESSMSGBOXES') = 0 then
      Result := True;
end;

// Called once the user has pressed Install (or at once in a silent
// install), before any file is copied; [Run] would come too late, after
// the files are in place.
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  ResultCode: Integer;
  Open: Boolean;
begin
  // The gate, from the setup's temporary folder (removed when setup ends),
  // waited for. It exits with 0 whatever the user answered, so the check
  // asks afterwards: still open means the user cancelled, and a message
  // here stops Setup before it copies anything (exit code 7).
  // A silent setup that suppresses its boxes (/SILENT or /VERYSILENT with
  // /SUPPRESSMSGBOXES) shows none: there the gate is skipped and the check
  // alone decides. Drop the "if not" line to have the gate ask there too.
  ExtractTemporaryFile('devstudio-gate.exe');
  if not (WizardSilent and MsgBoxesSuppressed) then
  begin
    // Silent, no wizard of Setup's is in front to lend the gate's box the
    // front: Setup hands on its right to the foreground (ASFW_ANY) just
    // before the gate starts, and takes the front back afterwards.
    if WizardSilent then
      AllowSetForegroundWindow($FFFFFFFF);
    Exec(ExpandConstant('{tmp}\devstudio-gate.exe'), '', '', SW_SHOW, ewWaitUntilTerminated, ResultCode);
    if WizardSilent then
      BringToFrontAndRestore;
  end;
  // A check that cannot run (its DLL not loaded) stops Setup too: left to
  // itself, the wizard shows the error and then lets Next go on to install.
  try
    Open := IsDevStudioOpen <> 0;
  except
    Result := 'The check for Microsoft Developer Studio could not run (' + GetExceptionMessage + '), so Velmoric was not installed.';
    Exit;
  end;
  // Setup writes the message to the log that /LOG asks for itself
  // ("PrepareToInstall failed: ...").
  if Open then
    Result := 'Microsoft Developer Studio is still open, so Velmoric was not installed. Close Developer Studio and run the installation again.'
  else
    Result := '';
end;
