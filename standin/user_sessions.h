// Scripted sessions behind the stand-in calls of the check's look beyond its
// own desktop: a test lists the sessions, their users and what each user's
// desktop shows, runs the check on a station that no one can see, then reads
// back what it started, waited for, made and left behind.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win32_standin.h"

namespace sessions {

// One session as WTSEnumerateSessionsW lists it, and what happens there.
struct Session {
    DWORD id;
    WTS_CONNECTSTATE_CLASS state = WTSActive;
    bool user = true;            // a user is logged on (else no token: ERROR_NO_TOKEN)
    DWORD tokenError = 0;        // WTSQueryUserToken fails so, though a user is there
    DWORD startError = 0;        // CreateProcessAsUserW fails so
    bool studio = false;         // Developer Studio's window on its desktop
    bool probeHangs = false;     // the probe never ends by itself
    std::optional<DWORD> probeStatus; // an exit code in place of the probe's answer (0 too)
    // Asked by the gate: the user closes Developer Studio and answers OK
    // (true), or answers Cancel with it open (false); or never answers.
    bool closesWhenAsked = false;
    bool neverAnswers = false;
};

struct System {
    std::vector<Session> sessions; // as listed, in order
    bool listFails = false;        // WTSEnumerateSessionsW fails
    bool listsNone = false;        // it lists none (Wine 8), sessions[0] the console's
    std::string missing;           // a looked-up call that GetProcAddress does not find
    bool folderFails = false;      // CreateDirectoryW fails (ERROR_ACCESS_DENIED)
};

// Until the next Reset (desktop::Reset calls it too): one console session
// after it, with a user, nothing open.
void Set(const System &system);
void Reset();

// A process that the check started as a user.
struct Start {
    DWORD session;
    std::wstring application, command, desktop, currentFolder;
    bool inheritHandles;
    DWORD flags;
    bool userEnvironment; // the environment block made from that user's token
    bool userToken;       // the token WTSQueryUserToken gave for that session
};
const std::vector<Start> &Starts();

// The timeouts of every wait, in order (INFINITE for none).
const std::vector<DWORD> &Waits();

// The folders the check made, each with the DACL it was made with.
struct Folder {
    std::wstring path;
    std::wstring dacl;
};
const std::vector<Folder> &Folders();

// Files and folders still there, kernel objects and system DLLs still open.
std::vector<std::wstring> Left();
int HandlesOpen();
int ModulesLoaded();
// Processes whose last handle the check closed while they still ran: a probe
// or an asking helper left behind.
int LeftRunning();
// The bytes written to each file the check wrote (CreateFileW), by its path,
// kept after the file is gone.
const std::map<std::wstring, std::size_t> &Written();
// Every DLL loaded, by the path handed to LoadLibraryW.
const std::vector<std::wstring> &Loaded();

// What GetProcAddress of a module that these calls serve finds, or null:
// kernel32's calls of sessions and jobs, and wtsapi32's, userenv's and
// advapi32's.
FARPROC LookUpKernel32(const char *name);
FARPROC LookUp(HMODULE module, const char *name);

// The state of the sessions, for failure messages.
std::string Describe();

} // namespace sessions
