// The scripted sessions and the stand-in calls that serve the check's look
// beyond its own desktop from them: sessions, tokens, processes started as a
// user, the probe's folder and files, the asking's mutex.
#include "user_sessions.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

// The exit codes of the probe and the asking helper.
#include "sessions.h"

namespace {

const wchar_t kSystemFolder[] = L"C:\\Windows\\system32";
const wchar_t kTempFolder[] = L"C:\\Windows\\Temp\\";
// Where the check DLL was loaded from, as an installer writes it out.
const wchar_t kDllPath[] = L"C:\\Windows\\Temp\\nsA1B2.tmp\\devstudio-check.dll";
const wchar_t kGatePath[] = L"C:\\Windows\\Temp\\nsA1B2.tmp\\devstudio-gate.exe";

struct Object {
    enum Kind { Token, Process, Thread, Mutex, Environment, File } kind;
    DWORD session = 0;
    bool ask = false;     // Process: an asking helper, not a probe
    bool ended = false;   // Process
    DWORD status = 0;     // Process: its exit code once ended
    std::wstring path;    // File
};

struct State {
    sessions::System system;
    std::map<std::uintptr_t, Object> objects;
    std::uintptr_t next = 0x1000;
    std::vector<sessions::Start> starts;
    std::vector<DWORD> waits;
    std::vector<sessions::Folder> folders;
    std::set<std::wstring> files, dirs;
    std::map<std::wstring, std::size_t> written;
    std::vector<std::wstring> loaded;
    int modules = 0;
    int leftRunning = 0;
    DWORD lastError = 0;
    bool mutexHeld = false;
};

State &Sys()
{
    static State state;
    return state;
}

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "stand-in sessions: %s\n", what);
    std::abort();
}

HANDLE NewObject(const Object &object)
{
    State &sys = Sys();
    std::uintptr_t handle = sys.next;
    sys.next += 4;
    sys.objects[handle] = object;
    return reinterpret_cast<HANDLE>(handle);
}

Object *Find(HANDLE handle)
{
    auto found = Sys().objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == Sys().objects.end() ? nullptr : &found->second;
}

sessions::Session *SessionById(DWORD id)
{
    for (sessions::Session &session : Sys().system.sessions)
        if (session.id == id)
            return &session;
    return nullptr;
}

BOOL Failed(DWORD error)
{
    Sys().lastError = error;
    return FALSE;
}

HMODULE const kWtsapi32 = reinterpret_cast<HMODULE>(std::uintptr_t{0x6a000000});
HMODULE const kUserenv = reinterpret_cast<HMODULE>(std::uintptr_t{0x6b000000});
HMODULE const kAdvapi32 = reinterpret_cast<HMODULE>(std::uintptr_t{0x6c000000});
// The check DLL's own module, as VirtualQuery gives its allocation base.
HMODULE const kCheckDll = reinterpret_cast<HMODULE>(std::uintptr_t{0x10000000});

template <typename Function> FARPROC Exported(Function function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// What a probe in the session answers by now, or would.
DWORD ProbeStatus(const sessions::Session &session)
{
    if (session.probeStatus)
        return *session.probeStatus;
    return session.studio ? ProbeSawStudio : ProbeSawNothing;
}

// A process ends when it is waited for, as far as it ever ends by itself:
// a probe answers, an asking helper's user answers the gate.
bool EndsByItself(Object &process)
{
    if (process.ended)
        return true;
    sessions::Session *session = SessionById(process.session);
    if (session == nullptr)
        Fail("a process in a session that is not listed");
    if (process.ask) {
        if (session->neverAnswers)
            return false;
        if (session->closesWhenAsked)
            session->studio = false;
        process.status = AskAnswered;
    } else {
        if (session->probeHangs)
            return false;
        process.status = ProbeStatus(*session);
    }
    process.ended = true;
    return true;
}

} // namespace

namespace sessions {

void Set(const System &system) { Sys().system = system; }

void Reset()
{
    State &sys = Sys();
    sys = State();
    sys.system.sessions = {Session{1}};
}

const std::vector<Start> &Starts() { return Sys().starts; }
const std::vector<DWORD> &Waits() { return Sys().waits; }
const std::vector<Folder> &Folders() { return Sys().folders; }
const std::vector<std::wstring> &Loaded() { return Sys().loaded; }
const std::map<std::wstring, std::size_t> &Written() { return Sys().written; }

std::vector<std::wstring> Left()
{
    std::vector<std::wstring> left(Sys().files.begin(), Sys().files.end());
    left.insert(left.end(), Sys().dirs.begin(), Sys().dirs.end());
    return left;
}

int HandlesOpen() { return static_cast<int>(Sys().objects.size()); }
int ModulesLoaded() { return Sys().modules; }
int LeftRunning() { return Sys().leftRunning; }

std::string Describe()
{
    std::string out;
    for (const Start &start : Sys().starts) {
        out += "started in session " + std::to_string(start.session) + ": ";
        for (wchar_t c : start.command)
            out += c < 0x80 ? static_cast<char>(c) : '?';
        out += "\n";
    }
    for (DWORD wait : Sys().waits)
        out += "waited " + (wait == INFINITE ? std::string("forever") : std::to_string(wait)) +
               "\n";
    return out;
}

FARPROC LookUpKernel32(const char *name)
{
    std::string n(name);
    if (n == Sys().system.missing)
        return nullptr;
    if (n == "WTSGetActiveConsoleSessionId")
        return Exported(WTSGetActiveConsoleSessionId);
    if (n == "CreateJobObjectW")
        return Exported(CreateJobObjectW);
    if (n == "SetInformationJobObject")
        return Exported(SetInformationJobObject);
    if (n == "AssignProcessToJobObject")
        return Exported(AssignProcessToJobObject);
    if (n == "TerminateJobObject")
        return Exported(TerminateJobObject);
    return nullptr;
}

FARPROC LookUp(HMODULE module, const char *name)
{
    std::string n(name);
    if (n == Sys().system.missing)
        return nullptr;
    if (module == kWtsapi32) {
        if (n == "WTSEnumerateSessionsW")
            return Exported(WTSEnumerateSessionsW);
        if (n == "WTSFreeMemory")
            return Exported(WTSFreeMemory);
        if (n == "WTSQueryUserToken")
            return Exported(WTSQueryUserToken);
    } else if (module == kUserenv) {
        if (n == "CreateEnvironmentBlock")
            return Exported(CreateEnvironmentBlock);
        if (n == "DestroyEnvironmentBlock")
            return Exported(DestroyEnvironmentBlock);
    } else if (module == kAdvapi32) {
        if (n == "CreateProcessAsUserW")
            return Exported(CreateProcessAsUserW);
        if (n == "ConvertStringSecurityDescriptorToSecurityDescriptorW")
            return Exported(ConvertStringSecurityDescriptorToSecurityDescriptorW);
    }
    return nullptr;
}

} // namespace sessions

// The sessions' calls.

BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                                  WTS_SESSION_INFOW **list, DWORD *count)
{
    State &sys = Sys();
    if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1)
        Fail("WTSEnumerateSessionsW asked for another server or version");
    if (sys.system.listFails)
        return Failed(5);
    std::size_t listed = sys.system.listsNone ? 0 : sys.system.sessions.size();
    auto *out = static_cast<WTS_SESSION_INFOW *>(std::calloc(listed + 1, sizeof **list));
    for (std::size_t i = 0; i < listed; ++i) {
        out[i].SessionId = sys.system.sessions[i].id;
        out[i].State = sys.system.sessions[i].state;
    }
    *list = out;
    *count = static_cast<DWORD>(listed);
    ++sys.modules; // the list's memory, until WTSFreeMemory
    return TRUE;
}

void WINAPI WTSFreeMemory(PVOID memory)
{
    std::free(memory);
    --Sys().modules;
}

DWORD WINAPI WTSGetActiveConsoleSessionId()
{
    const auto &listed = Sys().system.sessions;
    return listed.empty() ? 0xFFFFFFFF : listed[0].id;
}

BOOL WINAPI WTSQueryUserToken(ULONG id, PHANDLE token)
{
    sessions::Session *session = SessionById(static_cast<DWORD>(id));
    if (session == nullptr || !session->user)
        return Failed(ERROR_NO_TOKEN);
    if (session->tokenError != 0)
        return Failed(session->tokenError);
    *token = NewObject({Object::Token, static_cast<DWORD>(id)});
    return TRUE;
}

BOOL WINAPI CreateEnvironmentBlock(LPVOID *environment, HANDLE token, BOOL inherit)
{
    Object *owner = Find(token);
    if (owner == nullptr || owner->kind != Object::Token || inherit)
        Fail("an environment block not made from a user's token alone");
    *environment = NewObject({Object::Environment, owner->session});
    return TRUE;
}

BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment)
{
    Object *block = Find(environment);
    if (block == nullptr || block->kind != Object::Environment)
        Fail("DestroyEnvironmentBlock of no environment block");
    Sys().objects.erase(reinterpret_cast<std::uintptr_t>(environment));
    return TRUE;
}

BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR command,
                                 LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inherit,
                                 DWORD flags, LPVOID environment, LPCWSTR currentFolder,
                                 LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process)
{
    Object *user = Find(token);
    if (user == nullptr || user->kind != Object::Token)
        Fail("CreateProcessAsUserW without a user's token");
    Object *block = Find(environment);
    sessions::Start start;
    start.session = user->session;
    start.application = application != nullptr ? application : L"";
    start.command = command != nullptr ? command : L"";
    start.desktop = startup != nullptr && startup->lpDesktop != nullptr ? startup->lpDesktop : L"";
    start.currentFolder = currentFolder != nullptr ? currentFolder : L"";
    start.inheritHandles = inherit != FALSE;
    start.flags = flags;
    start.userEnvironment = block != nullptr && block->kind == Object::Environment &&
                            block->session == user->session;
    start.userToken = true;
    Sys().starts.push_back(start);
    sessions::Session *session = SessionById(user->session);
    if (session != nullptr && session->startError != 0)
        return Failed(session->startError);
    Object child{Object::Process, user->session};
    child.ask = start.command.find(L",AskDevStudioUser") != std::wstring::npos;
    process->hProcess = NewObject(child);
    process->hThread = NewObject({Object::Thread, user->session});
    process->dwProcessId = 0x200;
    process->dwThreadId = 0x204;
    return TRUE;
}

// The SDDL text stands for the descriptor: the stand-in keeps the text.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR *descriptor,
                                                                 ULONG *size)
{
    if (revision != SDDL_REVISION_1)
        Fail("an SDDL revision other than 1");
    *descriptor = new std::wstring(text);
    if (size != nullptr)
        *size = 0;
    return TRUE;
}

PVOID WINAPI LocalFree(PVOID memory)
{
    delete static_cast<std::wstring *>(memory);
    return nullptr;
}

// Jobs are the asking helper's, which the host tests do not run.
HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES, LPCWSTR) { return nullptr; }
BOOL WINAPI SetInformationJobObject(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD) { return FALSE; }
BOOL WINAPI AssignProcessToJobObject(HANDLE, HANDLE) { return FALSE; }
BOOL WINAPI TerminateJobObject(HANDLE, UINT) { return FALSE; }

// kernel32's.

DWORD WINAPI GetLastError() { return Sys().lastError; }
void WINAPI SetLastError(DWORD error) { Sys().lastError = error; }

UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    UINT length = static_cast<UINT>(std::wcslen(kSystemFolder));
    if (size <= length)
        return length + 1;
    std::wcscpy(buffer, kSystemFolder);
    return length;
}

DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer)
{
    DWORD length = static_cast<DWORD>(std::wcslen(kTempFolder));
    if (size <= length)
        return length + 1;
    std::wcscpy(buffer, kTempFolder);
    return length;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR path)
{
    State &sys = Sys();
    std::wstring given(path);
    sys.loaded.push_back(given);
    std::wstring folder = std::wstring(kSystemFolder) + L"\\";
    HMODULE module = given == folder + L"wtsapi32.dll"   ? kWtsapi32
                     : given == folder + L"userenv.dll"  ? kUserenv
                     : given == folder + L"advapi32.dll" ? kAdvapi32
                                                         : nullptr;
    if (module == nullptr)
        return static_cast<HMODULE>(nullptr);
    ++sys.modules;
    return module;
}

BOOL WINAPI FreeLibrary(HMODULE module)
{
    if (module != kWtsapi32 && module != kUserenv && module != kAdvapi32)
        Fail("FreeLibrary of a module that was not loaded");
    --Sys().modules;
    return TRUE;
}

SIZE_T WINAPI VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION *info, SIZE_T length)
{
    if (length < sizeof *info)
        return 0;
    *info = {};
    info->BaseAddress = const_cast<PVOID>(address);
    info->AllocationBase = kCheckDll;
    return sizeof *info;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size)
{
    if (module != kCheckDll)
        return 0;
    DWORD length = static_cast<DWORD>(std::wcslen(kDllPath));
    if (size <= length)
        return size;
    std::wcscpy(path, kDllPath);
    return length;
}

DWORD WINAPI GetTickCount() { return 12345; }
DWORD WINAPI GetCurrentProcessId() { return 4321; }

BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    State &sys = Sys();
    if (sys.system.folderFails)
        return Failed(5);
    if (sys.dirs.count(path) != 0)
        return Failed(ERROR_ALREADY_EXISTS);
    std::wstring dacl;
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr)
        dacl = *static_cast<std::wstring *>(attributes->lpSecurityDescriptor);
    sys.dirs.insert(path);
    sys.folders.push_back({path, dacl});
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR path)
{
    State &sys = Sys();
    std::wstring inside = std::wstring(path) + L"\\";
    for (const std::wstring &file : sys.files)
        if (file.compare(0, inside.size(), inside) == 0)
            return Failed(145); // ERROR_DIR_NOT_EMPTY
    return sys.dirs.erase(path) != 0 ? TRUE : Failed(2);
}

BOOL WINAPI CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists)
{
    State &sys = Sys();
    std::wstring source(from);
    if (source != kDllPath && source != kGatePath && sys.files.count(source) == 0)
        return Failed(2);
    if (failIfExists && sys.files.count(to) != 0)
        return Failed(80); // ERROR_FILE_EXISTS
    sys.files.insert(to);
    return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR path) { return Sys().files.erase(path) != 0 ? TRUE : Failed(2); }

// Files are written only from the Windows Installer's Binary table: a new
// one, in a folder that is there.
HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD disposition, DWORD, HANDLE)
{
    State &sys = Sys();
    std::wstring file(path);
    if (access != GENERIC_WRITE || disposition != CREATE_NEW)
        Fail("CreateFileW other than to write a new file");
    std::size_t end = file.rfind(L'\\');
    if (end == std::wstring::npos || sys.dirs.count(file.substr(0, end)) == 0) {
        Failed(3); // ERROR_PATH_NOT_FOUND
        return INVALID_HANDLE_VALUE;
    }
    if (sys.files.count(file) != 0) {
        Failed(80); // ERROR_FILE_EXISTS
        return INVALID_HANDLE_VALUE;
    }
    sys.files.insert(file);
    sys.written[file] = 0;
    Object opened{Object::File};
    opened.path = file;
    return NewObject(opened);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID, DWORD length, DWORD *done, PVOID)
{
    Object *found = Find(file);
    if (found == nullptr || found->kind != Object::File)
        return Failed(ERROR_INVALID_HANDLE);
    Sys().written[found->path] += length;
    if (done != nullptr)
        *done = length;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE object)
{
    Object *found = Find(object);
    if (found == nullptr)
        Fail("CloseHandle of a handle that is not open");
    if (found->kind == Object::Process && !found->ended)
        ++Sys().leftRunning;
    Sys().objects.erase(reinterpret_cast<std::uintptr_t>(object));
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &object, TRUE, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE *objects, BOOL all,
                                    DWORD milliseconds)
{
    Sys().waits.push_back(milliseconds);
    if (!all && count != 1)
        Fail("a wait for any of several objects");
    bool ended = true;
    for (DWORD i = 0; i < count; ++i) {
        Object *process = Find(objects[i]);
        if (process == nullptr || process->kind != Object::Process)
            Fail("a wait for something other than a process");
        ended = EndsByItself(*process) && ended;
    }
    if (ended)
        return WAIT_OBJECT_0;
    // A wait that is never over hangs the test: fail it instead.
    if (milliseconds == INFINITE)
        Fail("an endless wait for a process that never ends");
    return WAIT_TIMEOUT;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, DWORD *status)
{
    Object *found = Find(process);
    if (found == nullptr || found->kind != Object::Process)
        return Failed(ERROR_INVALID_HANDLE);
    *status = found->ended ? found->status : 259; // STILL_ACTIVE
    return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE process, UINT status)
{
    Object *found = Find(process);
    if (found == nullptr || found->kind != Object::Process)
        return Failed(ERROR_INVALID_HANDLE);
    if (!found->ended) {
        found->ended = true;
        found->status = status;
    }
    return TRUE;
}

// The asking's mutex: letting go of it ends every asking helper's gate.
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL owned, LPCWSTR)
{
    Sys().mutexHeld = owned != FALSE;
    Sys().lastError = 0;
    return NewObject({Object::Mutex});
}

BOOL WINAPI ReleaseMutex(HANDLE mutex)
{
    Object *found = Find(mutex);
    if (found == nullptr || found->kind != Object::Mutex || !Sys().mutexHeld)
        return Failed(288); // ERROR_NOT_OWNER
    Sys().mutexHeld = false;
    for (auto &entry : Sys().objects)
        if (entry.second.kind == Object::Process && entry.second.ask && !entry.second.ended) {
            entry.second.ended = true;
            entry.second.status = AskEnded;
        }
    return TRUE;
}

// The asking helper's and the probe's own calls, which only run in rundll32
// on Windows.
HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR) { Fail("OpenMutexA outside rundll32"); }
BOOL WINAPI CreateProcessW(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                           DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    Fail("CreateProcessW outside rundll32");
}
DWORD WINAPI ResumeThread(HANDLE) { Fail("ResumeThread outside rundll32"); }
void WINAPI ExitProcess(UINT) { Fail("ExitProcess outside rundll32"); }
