// Stand-in for the few window-system names and calls the gate uses, so that
// it builds and is tested on hosts without Windows. Never shipped. What each
// call does is set up by the scripted desktop in desktop.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Keep the calling conventions in the signatures: on a 32-bit host a slip
// shows in the build, as it would against the real header.
#if defined(__i386__)
#define WINAPI __attribute__((stdcall))
#else
#define WINAPI
#endif
#define CALLBACK WINAPI

typedef int BOOL;
#define TRUE 1
#define FALSE 0

typedef unsigned int UINT;
typedef std::uint32_t DWORD;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef std::intptr_t LPARAM;
typedef void *PVOID;
typedef DWORD *LPDWORD;

// Handles are opaque: the desktop hands out numbers dressed as pointers and
// never dereferences them.
typedef struct StandinWindowHandle *HWND;
typedef struct StandinInstanceHandle *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct StandinStationHandle *HWINSTA;
typedef void *HANDLE; // any object's: a window station's here

typedef std::intptr_t(WINAPI *FARPROC)();

typedef BOOL(CALLBACK *WNDENUMPROC)(HWND, LPARAM);

#define IDOK 1
#define IDCANCEL 2

#define MB_OKCANCEL 0x00000001U
#define MB_ICONHAND 0x00000010U
#define MB_ICONEXCLAMATION 0x00000030U

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800U

// A window station's flags, as GetUserObjectInformationA hands them out for
// UOI_FLAGS: WSF_VISIBLE where its desktops can be seen (WinSta0 of an
// interactive session), not for a service's.
#define UOI_FLAGS 1
#define WSF_VISIBLE 0x0001U
typedef struct tagUSEROBJECTFLAGS {
    BOOL fInherit;
    BOOL fReserved;
    DWORD dwFlags;
} USEROBJECTFLAGS;

#define MB_OK 0x00000000U

// The Windows Installer's, for the check DLL: a handle, the kind of message
// it hands the installer, and what a custom action returns. The calls
// themselves are found only through GetProcAddress, in msi.dll.
typedef std::uint32_t MSIHANDLE;
typedef enum tagINSTALLMESSAGE {
    INSTALLMESSAGE_ERROR = 0x01000000,
    INSTALLMESSAGE_INFO = 0x04000000
} INSTALLMESSAGE;
#define ERROR_SUCCESS 0U
#define ERROR_INSTALL_USEREXIT 1602U
#define ERROR_INSTALL_FAILURE 1603U

BOOL WINAPI EnumWindows(WNDENUMPROC callback, LPARAM context);
int WINAPI GetWindowTextLengthA(HWND window);
int WINAPI GetWindowTextA(HWND window, LPSTR buffer, int maxCount);
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
HWINSTA WINAPI GetProcessWindowStation();
BOOL WINAPI GetUserObjectInformationA(HANDLE object, int index, PVOID info, DWORD length,
                                      LPDWORD lengthNeeded);

// Where DLLs are loaded from: kernel32's calls, served by the desktop too.
// SetDefaultDllDirectories, and msi.dll's calls, are there only as
// GetProcAddress finds them.
HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
BOOL WINAPI SetDllDirectoryA(LPCSTR pathName);

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

// The sessions, the users' tokens and processes, and the files and kernel
// objects of the check's look beyond its own desktop, served by the scripted
// sessions in sessions.h. Wide strings are wchar_t here as on Windows; the
// calls that the check looks up are declared for their types alone.
typedef const wchar_t *LPCWSTR;
typedef wchar_t *LPWSTR;
typedef std::size_t SIZE_T;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *PSECURITY_DESCRIPTOR;
typedef DWORD *PDWORD;
typedef HANDLE *PHANDLE;
typedef unsigned long ULONG;

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFU
#define WAIT_OBJECT_0 0x00000000U
#define WAIT_ABANDONED_0 0x00000080U
#define WAIT_TIMEOUT 0x00000102U
#define WAIT_FAILED 0xFFFFFFFFU
#define ERROR_INVALID_HANDLE 6U
#define ERROR_ALREADY_EXISTS 183U
#define ERROR_PROC_NOT_FOUND 127U
#define ERROR_NO_TOKEN 1008U
#define ERROR_PRIVILEGE_NOT_HELD 1314U
#define ERROR_ACCESS_DISABLED_BY_POLICY 1260U
#define CREATE_SUSPENDED 0x00000004U
#define CREATE_UNICODE_ENVIRONMENT 0x00000400U
#define SYNCHRONIZE 0x00100000U
#define GENERIC_WRITE 0x40000000U
#define CREATE_NEW 1U
#define FILE_ATTRIBUTE_NORMAL 0x80U
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define SDDL_REVISION_1 1U
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000U

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    unsigned short wShowWindow, cbReserved2;
    unsigned char *lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State, Protect, Type;
} MEMORY_BASIC_INFORMATION;

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive, WTSConnected, WTSConnectQuery, WTSShadow, WTSDisconnected,
    WTSIdle, WTSListen, WTSReset, WTSDown, WTSInit
} WTS_CONNECTSTATE_CLASS;
typedef struct _WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW;
#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))

typedef struct _JOBOBJECT_BASIC_LIMIT_INFORMATION {
    std::int64_t PerProcessUserTimeLimit, PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize, MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    std::uintptr_t Affinity;
    DWORD PriorityClass, SchedulingClass;
} JOBOBJECT_BASIC_LIMIT_INFORMATION;
typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    std::uint64_t IoInfo[6];
    SIZE_T ProcessMemoryLimit, JobMemoryLimit, PeakProcessMemoryUsed, PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION;
typedef enum _JOBOBJECTINFOCLASS { JobObjectExtendedLimitInformation = 9 } JOBOBJECTINFOCLASS;

// Looked up by the check (wtsapi32, userenv, advapi32, kernel32).
BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                                  WTS_SESSION_INFOW **sessions, DWORD *count);
void WINAPI WTSFreeMemory(PVOID memory);
BOOL WINAPI WTSQueryUserToken(ULONG session, PHANDLE token);
DWORD WINAPI WTSGetActiveConsoleSessionId();
BOOL WINAPI CreateEnvironmentBlock(LPVOID *environment, HANDLE token, BOOL inherit);
BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment);
BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR command,
                                 LPSECURITY_ATTRIBUTES processAttributes,
                                 LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit,
                                 DWORD flags, LPVOID environment, LPCWSTR currentFolder,
                                 LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process);
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR *descriptor,
                                                                 ULONG *size);
HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name);
BOOL WINAPI SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS kind, LPVOID info, DWORD length);
BOOL WINAPI AssignProcessToJobObject(HANDLE job, HANDLE process);
BOOL WINAPI TerminateJobObject(HANDLE job, UINT status);

// Called directly: kernel32's since its first versions.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);
UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size);
DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer);
HMODULE WINAPI LoadLibraryW(LPCWSTR path);
BOOL WINAPI FreeLibrary(HMODULE module);
SIZE_T WINAPI VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION *info, SIZE_T length);
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size);
DWORD WINAPI GetTickCount();
DWORD WINAPI GetCurrentProcessId();
PVOID WINAPI LocalFree(PVOID memory);
BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL WINAPI RemoveDirectoryW(LPCWSTR path);
BOOL WINAPI CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL WINAPI DeleteFileW(LPCWSTR path);
HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share,
                          LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                          HANDLE templateFile);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD length, DWORD *written, PVOID overlapped);
BOOL WINAPI CloseHandle(HANDLE object);
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE *objects, BOOL all,
                                    DWORD milliseconds);
BOOL WINAPI GetExitCodeProcess(HANDLE process, DWORD *status);
BOOL WINAPI TerminateProcess(HANDLE process, UINT status);
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCWSTR name);
HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL WINAPI ReleaseMutex(HANDLE mutex);
BOOL WINAPI CreateProcessW(LPCWSTR application, LPWSTR command,
                           LPSECURITY_ATTRIBUTES processAttributes,
                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                           LPVOID environment, LPCWSTR currentFolder, LPSTARTUPINFOW startup,
                           LPPROCESS_INFORMATION process);
DWORD WINAPI ResumeThread(HANDLE thread);
[[noreturn]] void WINAPI ExitProcess(UINT status);
