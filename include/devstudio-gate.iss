// devstudio-gate.iss: asks for Microsoft Developer Studio to be closed before
// Setup copies any file, and stops Setup while it is still open. Inno Setup 6.
//
// Usage: put this file, devstudio-gate.exe and devstudio-check.dll in one
// folder (the files are found beside this file, wherever the script is), and
// in the script, on a line of its own between two sections, after [Setup]:
//
//   #include "devstudio-gate.iss"
//
// Optional, each before the #include:
//
//   #define DevStudioGateAskWhenQuiet
//     The gate asks also with /SUPPRESSMSGBOXES and /SILENT or /VERYSILENT,
//     where by default it is skipped and the check alone decides.
//   #define DevStudioGateStillOpenText "..."
//     What Setup stops with while Developer Studio is still open after the
//     gate. By default "Microsoft Developer Studio is still open, so APPNAME
//     was not installed. Close Developer Studio and run the installation
//     again.", APPNAME being [Setup]'s AppName.
//   #define DevStudioGateNotCheckedText "..."
//     What Setup stops with when the check cannot run; %1 is replaced by the
//     reason. By default "The check for Microsoft Developer Studio could not
//     run (%1), so APPNAME was not installed."
//   #define DevStudioGateAskUser
//     Run as SYSTEM, the users are asked (below), as /DEVSTUDIOGATEASKUSER=1
//     has them asked; /DEVSTUDIOGATEASKUSER=0 turns it off again.
//   #define DevStudioGateAskMinutes N
//     For so many minutes at most (by default 0: no limit), as
//     /DEVSTUDIOGATEASKMINUTES=N.
//
// Run as SYSTEM (by a deployment tool, on a window station that no one can
// see), the check also looks at the desktop of each user who is logged on,
// and stops Setup while Developer Studio is open there too; where it cannot
// look, it stops Setup as a check that cannot run does, and the log says
// why. With /DEVSTUDIOGATEASKUSER=1 on Setup's command line it first asks
// each such user, by the gate on their desktop, and waits for the answers.
//
// The [Code] adds its PrepareToInstall beside the script's own by an event
// attribute, so the script keeps its own PrepareToInstall, InitializeSetup,
// NextButtonClick and the rest. Setup calls this one first, the script's
// own (the one without an event attribute) last, and stops at the first
// that returns a message: while Developer Studio is open the script's own
// PrepareToInstall is not called. Its names begin with DevStudioGate.
// Included twice, it counts once.
//
// Its comments outside [Files] and [Code] are // lines, which the
// preprocessor drops: ; lines would land in the section the script is in,
// and in [Code] would not compile.

#ifndef DevStudioGateIncluded
#define DevStudioGateIncluded

// The folder of this file, where the two files are.
#define DevStudioGateDir ExtractFileDir(__PATHFILENAME__)

#ifndef DevStudioGateStillOpenText
  #if SetupSetting("AppName") == ""
    #error devstudio-gate.iss: include it after [Setup]'s AppName, or define DevStudioGateStillOpenText and DevStudioGateNotCheckedText before it
  #endif
  #define DevStudioGateStillOpenText "Microsoft Developer Studio is still open, so " + SetupSetting("AppName") + " was not installed. Close Developer Studio and run the installation again."
#endif
#ifndef DevStudioGateNotCheckedText
  #if SetupSetting("AppName") == ""
    #error devstudio-gate.iss: include it after [Setup]'s AppName, or define DevStudioGateNotCheckedText before it
  #endif
  #define DevStudioGateNotCheckedText "The check for Microsoft Developer Studio could not run (%1), so " + SetupSetting("AppName") + " was not installed."
#endif
#ifdef DevStudioGateAskUser
  #define DevStudioGateAskDefault "1"
#else
  #define DevStudioGateAskDefault "0"
#endif
#ifndef DevStudioGateAskMinutes
  #define DevStudioGateAskMinutes 0
#endif
// The texts as Pascal string literals: an apostrophe in them is doubled.
#define DevStudioGateStillOpenLiteral "'" + StringChange(DevStudioGateStillOpenText, "'", "''") + "'"
#define DevStudioGateNotCheckedLiteral "'" + StringChange(DevStudioGateNotCheckedText, "'", "''") + "'"

[Files]
; Carried in the setup but not installed: PrepareToInstall extracts the
; gate, and Setup the DLL for its first call.
Source: "{#DevStudioGateDir}\devstudio-gate.exe"; Flags: dontcopy
Source: "{#DevStudioGateDir}\devstudio-check.dll"; Flags: dontcopy

[Code]
// 0 while Developer Studio is closed, 1 while it is open, 2 where a user's
// desktop could not be looked at (Reason, Room bytes, then says why). Gate:
// the gate to ask the users with, where Setup runs as SYSTEM, or '' not to
// ask; for Minutes at most (0: no limit). Setup writes the DLL to {tmp} and
// loads it at the first call (delayload), and unloads it as it ends.
function DevStudioGateLook(Gate: String; Minutes: Cardinal; Reason: AnsiString;
  Room: Cardinal): Integer;
  external 'LookForDevStudio@files:devstudio-check.dll stdcall delayload';

// Hands on the caller's right to bring a window to the foreground, to any
// process (ASFW_ANY); it works only while the caller holds that right.
function DevStudioGateAllowSetForegroundWindow(ProcessId: Cardinal): Integer;
  external 'AllowSetForegroundWindow@user32.dll stdcall';

// Whether Setup was started with /SUPPRESSMSGBOXES, which it has no function
// for: it reads its options with no regard to case.
function DevStudioGateMsgBoxesSuppressed: Boolean;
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
<event('PrepareToInstall')>
function DevStudioGatePrepareToInstall(var NeedsRestart: Boolean): String;
var
  ResultCode, Answer, Minutes: Integer;
  Open: Boolean;
  AskWith: String;
  Reason: AnsiString;
begin
  // The gate, from the setup's temporary folder (removed when setup ends),
  // waited for. It exits with 0 whatever the user answered, so the check
  // asks afterwards: still open means the user cancelled, and a message
  // here stops Setup before it copies anything (exit code 7).
  // A silent setup that suppresses its boxes (/SILENT or /VERYSILENT with
  // /SUPPRESSMSGBOXES) shows none: there the gate is skipped and the check
  // alone decides, unless DevStudioGateAskWhenQuiet is defined.
  ExtractTemporaryFile('devstudio-gate.exe');
#ifndef DevStudioGateAskWhenQuiet
  if not (WizardSilent and DevStudioGateMsgBoxesSuppressed) then
#endif
  begin
    // Silent, no wizard of Setup's is in front to lend the gate's box the
    // front: Setup hands on its right to the foreground (ASFW_ANY) just
    // before the gate starts, and takes the front back afterwards.
    if WizardSilent then
      DevStudioGateAllowSetForegroundWindow($FFFFFFFF);
    Exec(ExpandConstant('{tmp}\devstudio-gate.exe'), '', '', SW_SHOW, ewWaitUntilTerminated, ResultCode);
    if WizardSilent then
      BringToFrontAndRestore;
  end;
  // As SYSTEM, the users are asked only when the administrator or the
  // author says so.
  AskWith := '';
  if ExpandConstant('{param:DEVSTUDIOGATEASKUSER|{#DevStudioGateAskDefault}}') = '1' then
    AskWith := ExpandConstant('{tmp}\devstudio-gate.exe');
  Minutes := StrToIntDef(ExpandConstant('{param:DEVSTUDIOGATEASKMINUTES|{#DevStudioGateAskMinutes}}'), 0);
  if Minutes < 0 then
    Minutes := 0;
  // Room for the DLL to write why it could not look.
  Reason := StringOfChar(#0, 512);
  // A check that cannot run (its DLL not loaded) stops Setup too: left to
  // itself, the wizard shows the error and then lets Next go on to install.
  try
    Answer := DevStudioGateLook(AskWith, Minutes, Reason, Length(Reason));
  except
    Result := FmtMessage({#DevStudioGateNotCheckedLiteral}, [GetExceptionMessage]);
    Exit;
  end;
  // A user's desktop that could not be looked at stops Setup as well.
  if Answer = 2 then begin
    Reason := Copy(Reason, 1, Pos(#0, Reason + #0) - 1);
    Log('The check for Microsoft Developer Studio could not look: ' + String(Reason));
    Result := FmtMessage({#DevStudioGateNotCheckedLiteral}, [String(Reason)]);
    Exit;
  end;
  Open := Answer <> 0;
  // Setup writes the message to the log that /LOG asks for itself
  // ("PrepareToInstall failed: ...").
  if Open then
    Result := {#DevStudioGateStillOpenLiteral}
  else
    Result := '';
end;

#endif
