; devstudio-gate.nsh: asks the user to close Microsoft Developer Studio before
; the installer copies its files, and stops the installer while it is open.
;
; Usage: keep devstudio-gate.exe, devstudio-check.dll and devstudio-check-x64.dll
; beside this file (it finds them there and puts them into the installer; no
; File line of your own), and in your script:
;
;   !include "devstudio-gate.nsh"
;
;   Section
;     ${DevStudioGate}      ; before the product's first File
;     SetOutPath "$INSTDIR"
;     File ...
;   SectionEnd
;
; or, to ask before the first page:
;
;   Function .onInit
;     ${DevStudioGateOnInit}
;   FunctionEnd
;
; Developer Studio still open after the gate (the user cancelled): a message
; box, then Abort with exit status 2. The check could not run: a message box,
; then Abort with 1603. Under /S the gate is skipped and the check alone
; decides. $0, $1, $2 and the stack are left as they were. Works for the
; targets x86-unicode, x86-ansi and amd64-unicode: the check DLL that matches
; the target (${NSIS_PTR_SIZE}) goes in; the gate is one 32-bit program for
; all.
;
; Optional defines, set before the !include (each text may hold " and ';
; a backquote is written $\`; $(^Name) in it is the installer's Name):
;
;   !define DEVSTUDIO_GATE_ASK_IN_SILENT    ; the gate asks under /S too
;   !define DEVSTUDIO_GATE_OPEN_TEXT "..."   ; the box when Developer Studio is still open
;   !define DEVSTUDIO_GATE_OPEN_STATUS "..." ; the progress page's line then (${DevStudioGate})
;   !define DEVSTUDIO_GATE_FAILED_TEXT "..." ; the box when the check could not run; $0 in it
;                                            ; is why ("error": the DLL did not load; or the
;                                            ; user's desktop it could not look at, and why)
;   !define DEVSTUDIO_GATE_FAILED_STATUS "..." ; the progress page's line then
;   !define DEVSTUDIO_GATE_EXIT_CODE 2       ; the exit status of the gate's stop
;   !define DEVSTUDIO_GATE_DIR "..."         ; where the three files are, if not beside this file
;   !define DEVSTUDIO_GATE_ASK_USER          ; as SYSTEM, the users are asked (below)
;   !define DEVSTUDIO_GATE_ASK_MINUTES 0     ; for so many minutes at most (0: no limit)
;
; Run as SYSTEM (by a deployment tool, on a window station that no one can
; see), the check also looks at the desktop of each user who is logged on,
; and stops while Developer Studio is open there too; where it cannot look,
; it stops as a check that cannot run does, and DetailPrint says why. With
; /DEVSTUDIOGATEASKUSER=1 on the installer's command line (or the define;
; =0 turns it off) it first asks each such user, by the gate on their
; desktop, and waits for the answers, for /DEVSTUDIOGATEASKMINUTES=N
; minutes at most (or the define's).
;
; docs/nsis.md has the same lines written out, for a script that cannot
; include this file.

!ifndef DEVSTUDIO_GATE_NSH
!define DEVSTUDIO_GATE_NSH

; GetOptions, for the administrator's options on the command line.
!include "FileFunc.nsh"

; Taken now: inside the macros ${__FILEDIR__} would be the folder of the
; script that inserts them.
!define /ifndef DEVSTUDIO_GATE_DIR "${__FILEDIR__}"

; $(^Name): the installer's own Name, which is set before .onInit runs.
!define /ifndef DEVSTUDIO_GATE_OPEN_TEXT "Microsoft Developer Studio is still open, so $(^Name) was not installed. Close Developer Studio and run the installation again."
!define /ifndef DEVSTUDIO_GATE_OPEN_STATUS "Not installed: Microsoft Developer Studio is still open."
!define /ifndef DEVSTUDIO_GATE_FAILED_TEXT "The check for Microsoft Developer Studio could not run ($0), so $(^Name) was not installed."
!define /ifndef DEVSTUDIO_GATE_FAILED_STATUS "Not installed: the check for Microsoft Developer Studio could not run."
; 2 is also the status of any other Abort: an author who must tell them
; apart gives their own stops a SetErrorLevel of their own, or the gate's
; stop another number here. 1603 stays the check's failure: deployment
; tools read it as a failure, not as "try again later".
!define /ifndef DEVSTUDIO_GATE_EXIT_CODE 2
!define /ifndef DEVSTUDIO_GATE_ASK_MINUTES 0

!define DevStudioGate "!insertmacro DevStudioGate_Run section"
!define DevStudioGateOnInit "!insertmacro DevStudioGate_Run oninit"

; WHERE: section (the wizard is up and in front, or /S) or oninit (no
; window of the installer's yet).
!macro DevStudioGate_Run WHERE
  ; Labels of their own for each use, so that two uses in one Section or
  ; Function do not clash.
  !define DEVSTUDIO_GATE_L devstudio_gate_${__COUNTER__}_
  ; Read here, not at the !include: Target may come after it.
  !if ${NSIS_PTR_SIZE} > 4
    !define DEVSTUDIO_GATE_CHECK "devstudio-check-x64.dll"
  !else
    !define DEVSTUDIO_GATE_CHECK "devstudio-check.dll"
  !endif

  Push $0
  Push $1
  Push $2
  ; The gate from the installer's temporary folder, which it removes when it
  ; ends, waited for.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\devstudio-gate.exe" "${DEVSTUDIO_GATE_DIR}\devstudio-gate.exe"
  !ifndef DEVSTUDIO_GATE_ASK_IN_SILENT
    ; /S shows no box: the gate is skipped and the check alone decides.
    IfSilent ${DEVSTUDIO_GATE_L}asked
  !endif
  !if "${WHERE}" == "oninit"
    ; No window of ours is in front yet: hand on our right to the foreground
    ; (ASFW_ANY), so that the gate's box may come up in front.
    System::Call 'user32::AllowSetForegroundWindow(i -1)'
    ExecWait '"$PLUGINSDIR\devstudio-gate.exe"'
  !else
    ExecWait '"$PLUGINSDIR\devstudio-gate.exe"'
    ; The wizard, in front as it started the gate, takes the front back.
    BringToFront
  !endif
  !ifndef DEVSTUDIO_GATE_ASK_IN_SILENT
    ${DEVSTUDIO_GATE_L}asked:
  !endif
  ; Then the check, loaded by its full path; ?u unloads it, so that the
  ; folder can be removed.
  File "/oname=$PLUGINSDIR\devstudio-check.dll" "${DEVSTUDIO_GATE_DIR}\${DEVSTUDIO_GATE_CHECK}"
  ; $1: the gate, for the check to ask the users with where it runs as
  ; SYSTEM, or "" not to ask; $2: the minutes it may wait for them.
  !ifdef DEVSTUDIO_GATE_ASK_USER
    StrCpy $1 "1"
  !else
    StrCpy $1 "0"
  !endif
  StrCpy $2 "${DEVSTUDIO_GATE_ASK_MINUTES}"
  ClearErrors
  ${GetOptions} $CMDLINE "/DEVSTUDIOGATEASKUSER=" $0
  IfErrors ${DEVSTUDIO_GATE_L}asking
  StrCpy $1 $0
  ${DEVSTUDIO_GATE_L}asking:
  ClearErrors
  ${GetOptions} $CMDLINE "/DEVSTUDIOGATEASKMINUTES=" $0
  IfErrors ${DEVSTUDIO_GATE_L}minutes
  StrCpy $2 $0
  ${DEVSTUDIO_GATE_L}minutes:
  StrCmp $1 "1" 0 ${DEVSTUDIO_GATE_L}not_asking
  StrCpy $1 "$PLUGINSDIR\devstudio-gate.exe"
  Goto ${DEVSTUDIO_GATE_L}look
  ${DEVSTUDIO_GATE_L}not_asking:
  StrCpy $1 ""
  ${DEVSTUDIO_GATE_L}look:
  ; $2 then holds why, where a user's desktop could not be looked at.
  System::Call '"$PLUGINSDIR\devstudio-check.dll"::LookForDevStudio(w r1, i r2, m .r2, i ${NSIS_MAX_STRLEN}) i .r0 ?u'
  ; Compared as text: "error" (the DLL did not load) must stop too, and as a
  ; number it would be 0. 2: a user's desktop could not be looked at.
  StrCmp $0 "0" ${DEVSTUDIO_GATE_L}closed
  StrCmp $0 "1" ${DEVSTUDIO_GATE_L}open
  StrCmp $0 "2" 0 ${DEVSTUDIO_GATE_L}failed
  DetailPrint "The check for Microsoft Developer Studio could not look: $2"
  StrCpy $0 $2
  ${DEVSTUDIO_GATE_L}failed:
  ; The texts in backquotes: an author's may hold " and ' as they are.
  MessageBox MB_OK|MB_ICONSTOP `${DEVSTUDIO_GATE_FAILED_TEXT}` /SD IDOK
  Pop $2
  Pop $1
  Pop $0
  SetErrorLevel 1603
  !if "${WHERE}" == "oninit"
    Abort
  !else
    Abort `${DEVSTUDIO_GATE_FAILED_STATUS}`
  !endif
  ${DEVSTUDIO_GATE_L}open:
  MessageBox MB_OK|MB_ICONSTOP `${DEVSTUDIO_GATE_OPEN_TEXT}` /SD IDOK
  Pop $2
  Pop $1
  Pop $0
  ; Set, not left to Abort: an earlier SetErrorLevel of the script's would
  ; win over Abort's own 2.
  SetErrorLevel ${DEVSTUDIO_GATE_EXIT_CODE}
  !if "${WHERE}" == "oninit"
    Abort
  !else
    Abort `${DEVSTUDIO_GATE_OPEN_STATUS}`
  !endif
  ${DEVSTUDIO_GATE_L}closed:
  Pop $2
  Pop $1
  Pop $0

  !undef DEVSTUDIO_GATE_CHECK
  !undef DEVSTUDIO_GATE_L
!macroend

!endif ; DEVSTUDIO_GATE_NSH
