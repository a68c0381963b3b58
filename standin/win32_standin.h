// Stand-in for the few window-system names and calls the gate uses, so that
// it builds and is tested on hosts without Windows. Never shipped. What each
// call does is set up by the scripted desktop in desktop.h.
#pragma once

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
typedef enum tagINSTALLMESSAGE { INSTALLMESSAGE_ERROR = 0x01000000 } INSTALLMESSAGE;
#define ERROR_SUCCESS 0U
#define ERROR_INSTALL_USEREXIT 1602U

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
