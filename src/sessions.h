// The check's look beyond its own desktop: where it runs on a window station
// that no one can see (a service's, as when a deployment tool runs the
// installer as SYSTEM), it looks at the desktop of every session that has a
// logged-on user, through a probe started there as that user, and on request
// asks that user, through the gate, to close Developer Studio.
#pragma once

#include "platform.h"

// What a look found.
enum LookResult {
    LookClosed = 0, // no title holds the phrase, on any desktop looked at
    LookOpen = 1,   // one does, on this desktop or a user's
    LookFailed = 2, // a session has a user whose desktop could not be looked at
};

// Writes the gate, to be run as a user, to the given path; false (with the
// thread's last error set) where it could not. For NSIS and Inno Setup a
// copy of the file they wrote out, for the Windows Installer its Binary row.
struct GateSource {
    bool (*write)(const void *context, const wchar_t *path);
    const void *context;
};

// Looks on this desktop, and where this window station is not visible on
// every user's. With gate (null: never), asks the user of each session where
// Developer Studio is open, by the gate, and waits for every answer (for
// minutes at most; 0: as long as it takes), then looks again. Where it
// answers LookFailed, reason holds why, naming the session (room bytes, with
// the terminating zero; nothing written with room 0).
LookResult LookEverywhere(const GateSource *gate, DWORD minutes, char *reason, DWORD room);

// The probe's exit codes (ProbeDevStudio, run by rundll32): neither 0, with
// which rundll32 itself ends where it cannot call the entry, nor an
// exception's code.
enum : DWORD { ProbeSawNothing = 0x100, ProbeSawStudio = 0x101 };

// How long a probe may take to answer before the look fails.
enum : DWORD { ProbeWaitMs = 60 * 1000 };
// How long an asking helper (AskDevStudioUser) may take to end its gate once
// told to, before it is ended.
enum : DWORD { AskEndWaitMs = 30 * 1000 };

// The probe's side, in rundll32 on a user's desktop: the exit code that tells
// what the scan found there.
DWORD ProbeAnswer();

// The asking helper's side, in rundll32 on a user's desktop: runs the gate
// beside this copy of the DLL in a job that ends it with this process, and
// waits until the gate has ended, or until the installer that holds the
// named mutex lets go of it or ends. Its exit code: what happened.
enum : DWORD { AskAnswered = 0x110, AskEnded = 0x111, AskNotStarted = 0x112 };
DWORD AskUserHere(const char *mutexName);
