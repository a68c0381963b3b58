// The check's look at the users' desktops from a window station that no one
// can see, and its asking of those users: the installer's side (which lists
// the sessions and starts a probe in each as its user) and the probe's and
// the asking helper's side (which rundll32 runs there, from a copy of this
// DLL). docs/behaviour.md#run-as-system says why each step is as it is.
#include "sessions.h"

#include <cwchar>
#include <initializer_list>

#include "devstudio_scan.h"
#include "station.h"

namespace {

// A function of a system DLL, found at run time and typed by its own
// declaration. Looked up, not imported: the DLL's imports stay those of the
// oldest Windows it loads on, and wtsapi32 and userenv, which are not known
// DLLs, are loaded by their full path only where they are needed.
template <typename Function> Function *LookUp(HMODULE module, const char *name)
{
    if (module == nullptr)
        return nullptr;
    // Through void (*)(), which tells GCC's -Wcast-function-type that the
    // change of type is meant: FARPROC stands for any function.
    return reinterpret_cast<Function *>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
#define LOOK_UP(module, function) LookUp<decltype(function)>(module, #function)

// Room for a path in the system folder or the temporary one, with a name.
const DWORD PathRoom = MAX_PATH + 64;

// The folder's name, its files' and the desktop every probe and gate is
// started on: the interactive one of the session's own window station.
const wchar_t FolderPrefix[] = L"devstudio-gate-";
const wchar_t DllName[] = L"devstudio-check.dll";
const wchar_t GateName[] = L"devstudio-gate.exe";
wchar_t UserDesktop[] = L"winsta0\\default";

// The folder's DACL, not inherited from the temporary folder it is in:
// SYSTEM and Administrators may do anything, every signed-in user may read
// and run (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE), no one else anything.
// Its files take the same by inheritance. Nothing in it is secret: a copy of
// this DLL and of the gate, both shipped as they are.
const wchar_t FolderDacl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)";
// The asking's mutex: the installer holds it, each asking helper may only
// wait on it (SYNCHRONIZE).
const wchar_t MutexDacl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;AU)";

// The text of a failed look, cut to its room.
class Reason {
public:
    Reason(char *out, DWORD room) : out_(out), room_(room) { Clear(); }
    void Clear()
    {
        used_ = 0;
        if (room_ > 0)
            out_[0] = '\0';
    }
    Reason &Add(const char *text)
    {
        for (; *text != '\0'; ++text)
            Put(*text);
        return *this;
    }
    Reason &Number(DWORD number)
    {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0)
            Put(digits[--count]);
        return *this;
    }
    // "session N: ", the start of most reasons.
    Reason &Session(DWORD session) { return Add("session ").Number(session).Add(": "); }
    // " (CALL: error N)", from the thread's last error.
    Reason &Error(const char *call)
    {
        DWORD error = GetLastError();
        return Add(" (").Add(call).Add(": error ").Number(error).Add(")");
    }

private:
    void Put(char c)
    {
        if (used_ + 1 >= room_)
            return;
        out_[used_++] = c;
        out_[used_] = '\0';
    }
    char *out_;
    DWORD room_;
    DWORD used_ = 0;
};

// Appends text, plain ASCII (names and numbers of ours), to a wide string.
void AppendAscii(wchar_t *out, const char *text)
{
    out += std::wcslen(out);
    while (*text != '\0')
        *out++ = static_cast<wchar_t>(*text++);
    *out = L'\0';
}

// A system DLL by its full path in the system folder: never from the
// installer's folder or the current one.
HMODULE LoadSystemDll(const wchar_t *name)
{
    wchar_t path[PathRoom];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    path[length] = L'\0';
    std::wcscat(path, L"\\");
    std::wcscat(path, name);
    return LoadLibraryW(path);
}

// The calls of other system DLLs that the look needs.
struct SystemCalls {
    HMODULE wtsapi32 = nullptr, userenv = nullptr, advapi32 = nullptr;
    decltype(WTSEnumerateSessionsW) *enumerateSessions = nullptr;
    decltype(WTSFreeMemory) *freeMemory = nullptr;
    decltype(WTSQueryUserToken) *queryUserToken = nullptr;
    decltype(WTSGetActiveConsoleSessionId) *consoleSession = nullptr;
    decltype(CreateEnvironmentBlock) *createEnvironment = nullptr;
    decltype(DestroyEnvironmentBlock) *destroyEnvironment = nullptr;
    decltype(CreateProcessAsUserW) *createProcessAsUser = nullptr;
    decltype(ConvertStringSecurityDescriptorToSecurityDescriptorW) *securityDescriptor = nullptr;

    ~SystemCalls()
    {
        for (HMODULE module : {wtsapi32, userenv, advapi32})
            if (module != nullptr)
                FreeLibrary(module);
    }

    // All of them, or the reason one is missing.
    bool Load(Reason &why)
    {
        wtsapi32 = LoadSystemDll(L"wtsapi32.dll");
        userenv = LoadSystemDll(L"userenv.dll");
        advapi32 = LoadSystemDll(L"advapi32.dll");
        HMODULE kernel32 = GetModuleHandleA("kernel32");
        enumerateSessions = LOOK_UP(wtsapi32, WTSEnumerateSessionsW);
        freeMemory = LOOK_UP(wtsapi32, WTSFreeMemory);
        queryUserToken = LOOK_UP(wtsapi32, WTSQueryUserToken);
        consoleSession = LOOK_UP(kernel32, WTSGetActiveConsoleSessionId);
        createEnvironment = LOOK_UP(userenv, CreateEnvironmentBlock);
        destroyEnvironment = LOOK_UP(userenv, DestroyEnvironmentBlock);
        createProcessAsUser = LOOK_UP(advapi32, CreateProcessAsUserW);
        securityDescriptor =
            LOOK_UP(advapi32, ConvertStringSecurityDescriptorToSecurityDescriptorW);
        const char *missing = enumerateSessions == nullptr    ? "WTSEnumerateSessionsW"
                              : freeMemory == nullptr         ? "WTSFreeMemory"
                              : queryUserToken == nullptr     ? "WTSQueryUserToken"
                              : consoleSession == nullptr     ? "WTSGetActiveConsoleSessionId"
                              : createEnvironment == nullptr  ? "CreateEnvironmentBlock"
                              : destroyEnvironment == nullptr ? "DestroyEnvironmentBlock"
                              : createProcessAsUser == nullptr ? "CreateProcessAsUserW"
                              : securityDescriptor == nullptr
                                  ? "ConvertStringSecurityDescriptorToSecurityDescriptorW"
                                  : nullptr;
        if (missing == nullptr)
            return true;
        why.Add("the sessions cannot be looked at: ").Add(missing).Add(" is missing");
        return false;
    }
};

// The sessions where a user may be logged on: those that are active, or
// disconnected (a user switched away from, or a Remote Desktop client that
// went, whose programs still run). Where the list holds none of any state,
// the console's session: Wine 8 lists none. At most MostSessions of them.
const DWORD MostSessions = 64;
DWORD UserSessions(const SystemCalls &calls, DWORD *ids, Reason &why, bool &failed)
{
    failed = false;
    WTS_SESSION_INFOW *sessions = nullptr;
    DWORD count = 0;
    if (!calls.enumerateSessions(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        why.Add("the sessions could not be listed").Error("WTSEnumerateSessionsW");
        failed = true;
        return 0;
    }
    DWORD found = 0;
    for (DWORD i = 0; i < count && found < MostSessions; ++i)
        if (sessions[i].State == WTSActive || sessions[i].State == WTSDisconnected)
            ids[found++] = sessions[i].SessionId;
    calls.freeMemory(sessions);
    if (count == 0) {
        DWORD console = calls.consoleSession();
        // 0xFFFFFFFF: no session is attached to the console.
        if (console != 0xFFFFFFFF)
            ids[found++] = console;
    }
    return found;
}

// The file this DLL was loaded from: that of the module its own code lies in.
bool OwnPath(wchar_t *path)
{
    MEMORY_BASIC_INFORMATION region = {};
    if (VirtualQuery(reinterpret_cast<const void *>(&OwnPath), &region, sizeof region) == 0)
        return false;
    DWORD length = GetModuleFileNameW(static_cast<HMODULE>(region.AllocationBase), path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    path[length] = L'\0';
    return true;
}

// A copy of a file of ours in the probe's folder, which the session's user
// may read and run.
struct ProbeFolder {
    wchar_t path[PathRoom] = L"";
    wchar_t dll[PathRoom] = L"";
    wchar_t gate[PathRoom] = L"";
    bool made = false;

    ~ProbeFolder()
    {
        if (!made)
            return;
        for (const wchar_t *file : {dll, gate})
            if (file[0] != L'\0')
                DeleteFileW(file);
        RemoveDirectoryW(path);
    }

    // A new folder, made with its own DACL: never one that was there, which
    // someone else may have made with theirs.
    bool Make(const SystemCalls &calls, Reason &why)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!calls.securityDescriptor(FolderDacl, SDDL_REVISION_1, &descriptor, nullptr)) {
            why.Add("the probe's folder could not be made")
                .Error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
            return false;
        }
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
        DWORD length = GetTempPathW(MAX_PATH, path);
        bool ok = length != 0 && length < MAX_PATH;
        if (!ok)
            why.Add("the probe's folder could not be made").Error("GetTempPathW");
        DWORD unique = GetTickCount();
        for (int attempt = 0; ok && !made; ++attempt, ++unique) {
            wchar_t *name = path + length;
            *name = L'\0';
            std::wcscat(path, FolderPrefix);
            char number[32];
            Reason(number, sizeof number).Number(GetCurrentProcessId()).Add("-").Number(unique);
            AppendAscii(path, number);
            made = CreateDirectoryW(path, &attributes) != FALSE;
            if (!made && (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 99)) {
                why.Add("the probe's folder could not be made").Error("CreateDirectoryW");
                ok = false;
            }
        }
        LocalFree(descriptor);
        if (!ok)
            return false;
        // The probe is this DLL, run by rundll32: the file it was loaded from.
        wchar_t self[PathRoom];
        if (!OwnPath(self)) {
            why.Add("the probe could not be written").Error("GetModuleFileNameW");
            return false;
        }
        InFolder(dll, DllName);
        if (!CopyFileW(self, dll, TRUE)) {
            why.Add("the probe could not be written").Error("CopyFileW");
            dll[0] = L'\0';
            return false;
        }
        return true;
    }

    bool WriteGate(const GateSource &source, Reason &why)
    {
        InFolder(gate, GateName);
        if (source.write(source.context, gate))
            return true;
        why.Add("the gate could not be written for the users").Error("writing it");
        return false;
    }

private:
    void InFolder(wchar_t *out, const wchar_t *name) const
    {
        std::wcscpy(out, path);
        std::wcscat(out, L"\\");
        std::wcscat(out, name);
    }
};

// The system folder, and rundll32 in it by its full path, of this DLL's own
// bitness: a 32-bit process on 64-bit Windows is handed the 32-bit one for
// the system folder's name.
bool RundllCommand(const ProbeFolder &folder, const char *entry, const char *argument,
                   wchar_t *systemFolder, wchar_t *application, wchar_t *command)
{
    UINT length = GetSystemDirectoryW(systemFolder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    systemFolder[length] = L'\0';
    std::wcscpy(application, systemFolder);
    std::wcscat(application, L"\\rundll32.exe");
    // "SYSTEM\rundll32.exe" "FOLDER\devstudio-check.dll",ENTRY ARGUMENT
    std::wcscpy(command, L"\"");
    std::wcscat(command, application);
    std::wcscat(command, L"\" \"");
    std::wcscat(command, folder.dll);
    std::wcscat(command, L"\",");
    AppendAscii(command, entry);
    if (argument != nullptr) {
        std::wcscat(command, L" ");
        AppendAscii(command, argument);
    }
    return true;
}

// Why a session could not be looked at, or asked.
enum StartResult { Started, NoUser, StartFailed };

// Starts rundll32 with the entry in the session, as its user, on its
// interactive desktop, with the user's own environment; inherits no handle.
StartResult StartAsUser(const SystemCalls &calls, DWORD session, const ProbeFolder &folder,
                        const char *entry, const char *argument, PROCESS_INFORMATION &process,
                        Reason &why)
{
    HANDLE token = nullptr;
    if (!calls.queryUserToken(session, &token)) {
        // Documented for a session in which no user is logged on.
        if (GetLastError() == ERROR_NO_TOKEN)
            return NoUser;
        why.Session(session).Add("its user's token could not be had").Error("WTSQueryUserToken");
        return StartFailed;
    }
    StartResult result = StartFailed;
    void *environment = nullptr;
    wchar_t systemFolder[PathRoom], application[PathRoom], command[3 * PathRoom];
    if (!calls.createEnvironment(&environment, token, FALSE)) {
        why.Session(session).Add("its user's environment could not be made")
            .Error("CreateEnvironmentBlock");
    } else if (!RundllCommand(folder, entry, argument, systemFolder, application, command)) {
        why.Session(session).Add("rundll32 was not found").Error("GetSystemDirectoryW");
    } else {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.lpDesktop = UserDesktop;
        // Its current folder the system's, not one that others can write to.
        if (calls.createProcessAsUser(token, application, command, nullptr, nullptr, FALSE,
                                      CREATE_UNICODE_ENVIRONMENT, environment, systemFolder,
                                      &startup, &process)) {
            CloseHandle(process.hThread);
            result = Started;
        } else {
            why.Session(session).Add("the probe did not start").Error("CreateProcessAsUserW");
        }
    }
    if (environment != nullptr)
        calls.destroyEnvironment(environment);
    CloseHandle(token);
    return result;
}

// Ends a process that is still running, and waits until it has.
void EndProcess(HANDLE process)
{
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, AskEndWaitMs);
    }
}

// Looks at the desktop of one session by a probe there.
LookResult ProbeSession(const SystemCalls &calls, DWORD session, const ProbeFolder &folder,
                        Reason &why)
{
    PROCESS_INFORMATION process = {};
    StartResult started = StartAsUser(calls, session, folder, "ProbeDevStudio", nullptr, process,
                                      why);
    if (started != Started)
        return started == NoUser ? LookClosed : LookFailed;
    LookResult result = LookFailed;
    if (WaitForSingleObject(process.hProcess, ProbeWaitMs) != WAIT_OBJECT_0) {
        why.Session(session).Add("the probe did not answer within ")
            .Number(ProbeWaitMs / 1000).Add(" s");
        EndProcess(process.hProcess);
    } else {
        DWORD status = 0;
        if (!GetExitCodeProcess(process.hProcess, &status))
            why.Session(session).Add("the probe's answer could not be read")
                .Error("GetExitCodeProcess");
        else if (status == ProbeSawStudio)
            result = LookOpen;
        else if (status == ProbeSawNothing)
            result = LookClosed;
        else
            why.Session(session).Add("the probe ended with ").Number(status)
                .Add(", not an answer");
    }
    CloseHandle(process.hProcess);
    return result;
}

// Looks at every session in ids; open marks those where Developer Studio is.
// Open anywhere is open; otherwise a session that could not be looked at
// makes the look fail, the first such session's reason kept.
LookResult ProbeSessions(const SystemCalls &calls, const DWORD *ids, DWORD count,
                         const ProbeFolder &folder, bool *open, Reason &why)
{
    bool anyOpen = false, anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        Reason own(nullptr, 0);
        LookResult result = ProbeSession(calls, ids[i], folder, anyFailed ? own : why);
        open[i] = result == LookOpen;
        anyOpen = anyOpen || result == LookOpen;
        anyFailed = anyFailed || result == LookFailed;
    }
    if (anyOpen) {
        why.Clear();
        return LookOpen;
    }
    return anyFailed ? LookFailed : LookClosed;
}

// Asks the user of each session marked open, by the gate, through an asking
// helper there (AskDevStudioUser) that holds the gate in a job of its own
// session: a job holds no process of another session. The helpers wait on
// the mutex that this process holds: when it lets go of it (the limit is
// up), or ends without letting go (a deployment tool killed the installer),
// each ends its gate.
void AskSessions(const SystemCalls &calls, const DWORD *ids, const bool *open, DWORD count,
                 DWORD minutes, const ProbeFolder &folder)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!calls.securityDescriptor(MutexDacl, SDDL_REVISION_1, &descriptor, nullptr))
        return;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    // Global\: seen from every session. Its name goes to each helper on its
    // command line.
    char argument[64];
    Reason(argument, sizeof argument)
        .Add("Global\\devstudio-gate-")
        .Number(GetCurrentProcessId())
        .Add("-")
        .Number(GetTickCount());
    wchar_t name[64] = L"";
    AppendAscii(name, argument);
    HANDLE mutex = CreateMutexW(&attributes, TRUE, name);
    bool ours = mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    LocalFree(descriptor);
    if (!ours) {
        if (mutex != nullptr)
            CloseHandle(mutex);
        return;
    }
    HANDLE helpers[MostSessions];
    DWORD started = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (!open[i])
            continue;
        PROCESS_INFORMATION process = {};
        Reason ignored(nullptr, 0);
        if (StartAsUser(calls, ids[i], folder, "AskDevStudioUser", argument, process, ignored) ==
            Started)
            helpers[started++] = process.hProcess;
    }
    if (started > 0) {
        // A limit longer than a wait can count (about 49 days) is none: its
        // product would wrap round to a short one.
        DWORD limit = minutes == 0 || minutes > INFINITE / (60 * 1000) ? INFINITE
                                                                        : minutes * 60 * 1000;
        WaitForMultipleObjects(started, helpers, TRUE, limit);
    }
    ReleaseMutex(mutex);
    for (DWORD i = 0; i < started; ++i) {
        EndProcess(helpers[i]);
        CloseHandle(helpers[i]);
    }
    CloseHandle(mutex);
}

} // namespace

LookResult LookEverywhere(const GateSource *gate, DWORD minutes, char *reason, DWORD room)
{
    Reason why(reason, room);
    if (IsDevStudioOpen())
        return LookOpen;
    if (!StationInvisible())
        return LookClosed;

    SystemCalls calls;
    if (!calls.Load(why))
        return LookFailed;
    DWORD ids[MostSessions];
    bool failed = false;
    DWORD count = UserSessions(calls, ids, why, failed);
    if (failed)
        return LookFailed;
    if (count == 0)
        return LookClosed;

    ProbeFolder folder;
    if (!folder.Make(calls, why))
        return LookFailed;
    bool open[MostSessions] = {};
    LookResult result = ProbeSessions(calls, ids, count, folder, open, why);
    if (result == LookOpen && gate != nullptr && folder.WriteGate(*gate, why)) {
        AskSessions(calls, ids, open, count, minutes, folder);
        why.Clear();
        result = ProbeSessions(calls, ids, count, folder, open, why);
    }
    // A reason only for a look that failed: a gate that could not be
    // written for the users leaves the look open, no one asked.
    if (result != LookFailed)
        why.Clear();
    return result;
}

DWORD ProbeAnswer()
{
    return IsDevStudioOpen() ? ProbeSawStudio : ProbeSawNothing;
}

DWORD AskUserHere(const char *mutexName)
{
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, mutexName);
    if (mutex == nullptr)
        return AskNotStarted;
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    auto createJob = LOOK_UP(kernel32, CreateJobObjectW);
    auto setJobLimits = LOOK_UP(kernel32, SetInformationJobObject);
    auto assignToJob = LOOK_UP(kernel32, AssignProcessToJobObject);
    auto terminateJob = LOOK_UP(kernel32, TerminateJobObject);
    HANDLE job = createJob == nullptr ? nullptr : createJob(nullptr, nullptr);
    // The job ends the gate with its last handle, this process's: however
    // this process ends, no box of the gate's is left behind.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    bool ready = job != nullptr && setJobLimits != nullptr && assignToJob != nullptr &&
                 terminateJob != nullptr &&
                 setJobLimits(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    // The gate beside this copy of the DLL, in the folder that only SYSTEM
    // and Administrators can write to.
    wchar_t gate[PathRoom], command[PathRoom + 2], systemFolder[PathRoom];
    if (ready && OwnPath(gate)) {
        wchar_t *name = std::wcsrchr(gate, L'\\');
        ready = name != nullptr;
        if (ready) {
            std::wcscpy(name + 1, GateName);
            std::wcscpy(command, L"\"");
            std::wcscat(command, gate);
            std::wcscat(command, L"\"");
        }
    } else {
        ready = false;
    }
    UINT length = GetSystemDirectoryW(systemFolder, MAX_PATH);
    ready = ready && length != 0 && length < MAX_PATH;

    // Suspended until it is in the job, so that it shows nothing outside it.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (ready && !CreateProcessW(gate, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                 nullptr, systemFolder, &startup, &process))
        ready = false;
    else if (ready && !assignToJob(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        ready = false;
    }
    if (!ready) {
        if (job != nullptr)
            CloseHandle(job);
        CloseHandle(mutex);
        return AskNotStarted;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);

    // The gate's end, or the installer's word to stop: the mutex, which the
    // installer lets go of when its limit is up, and which is abandoned when
    // the installer ends without letting go of it.
    HANDLE waited[2] = {process.hProcess, mutex};
    DWORD which = WaitForMultipleObjects(2, waited, FALSE, INFINITE);
    DWORD result = AskAnswered;
    if (which != WAIT_OBJECT_0) {
        terminateJob(job, 1);
        WaitForSingleObject(process.hProcess, AskEndWaitMs);
        if (which == WAIT_OBJECT_0 + 1 || which == WAIT_ABANDONED_0 + 1)
            ReleaseMutex(mutex);
        result = AskEnded;
    }
    CloseHandle(process.hProcess);
    CloseHandle(job);
    CloseHandle(mutex);
    return result;
}
