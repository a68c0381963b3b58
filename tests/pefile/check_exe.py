#!/usr/bin/env python3
"""Checks a shipped file, devstudio-gate.exe, devstudio-check.dll or
devstudio-check-x64.dll, for
what an installer relies on: how Windows starts the exe (its manifest),
what each loads and exports, the hardening its header asks for, its
version, size and name, and that the same sources always give the same
bytes; and (alone) that the preset of the two files alone builds them with
the cross compiler, CMake and Ninja and nothing else. What differs between
the two files is in FILES."""
import argparse
import hashlib
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
# How the tests tell a signed file, shared with the signing tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from harness import signing  # noqa: E402

try:
    import pefile
except ImportError:
    pefile = None

# What the program may import from user32, and nothing else from it: the
# ANSI forms only. The scan's three calls and the box; and the two that tell
# whether its window station can be seen at all.
USER32_IMPORTS = {"EnumWindows", "GetWindowTextLengthA", "GetWindowTextA", "MessageBoxA",
                  "GetProcessWindowStation", "GetUserObjectInformationA"}
# DLLs that every Windows has; anything else would have to ship beside it.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll"}
# The common controls come through the manifest; an import would bind the
# exe to whichever version the loader finds first.
NOT_IMPORTED = {"comctl32.dll"}
# Missing from Vista, and from 7 without KB2533623: imported, they would keep
# the exe from starting there. The gate looks SetDefaultDllDirectories up.
NOT_ON_VISTA = {"SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory"}
# The header's DllCharacteristics that Windows must see, by their bits: for
# 32-bit files, and for 64-bit ones, which have no handler chain (their
# handlers come from the .pdata tables) and may be loaded above 4 GiB.
DLL_CHARACTERISTICS = {
    "DYNAMIC_BASE (ASLR may move it)": 0x0040,
    "NX_COMPAT (DEP: data never runs as code)": 0x0100,
    "NO_SEH (no SE handler may point into it)": 0x0400,
    "TERMINAL_SERVICE_AWARE (no terminal server shims)": 0x8000,
}
DLL_CHARACTERISTICS_64 = {
    **{what: bit for what, bit in DLL_CHARACTERISTICS.items() if bit != 0x0400},
    "HIGH_ENTROPY_VA (ASLR with 64-bit addresses)": 0x0020,
}
IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_WRITE = 0x20000000, 0x80000000
# The PE header's subsystem version, as the linker writes it: a Windows loader
# refuses an exe that names a later one than its own. NT 4.0 is older than
# what the imports below allow, so it rules out no Windows that they allow.
SUBSYSTEM_VERSION = "4.0"
# Each machine's objdump format, optional header, subsystem version (for
# x86-64, 5.2: the first 64-bit Windows) and hardening bits.
MACHINES = {
    "x86": dict(format="pei-i386", magic="PE32", subsystem_version=SUBSYSTEM_VERSION,
                characteristics=DLL_CHARACTERISTICS),
    "x64": dict(format="pei-x86-64", magic="PE32+", subsystem_version="5.2",
                characteristics=DLL_CHARACTERISTICS_64),
}
# A loader also refuses an exe that imports what its DLLs lack, so the oldest
# Windows that starts it is the latest of its imports' first Windows. Each
# import the exe may have, with the first Windows whose DLL exports it (for
# the C runtime, the first that carries msvcrt.dll); an import not here
# fails the check until it is added with its first Windows.
WINDOWS_RELEASES = ["NT 3.1", "NT 4.0", "2000", "XP", "XP SP1 / Server 2003",
                    "XP x64 / Server 2003 SP1", "Vista"]
FIRST_WINDOWS = {
    "kernel32.dll": {
        **dict.fromkeys(["DeleteCriticalSection", "EnterCriticalSection", "FreeLibrary",
                         "GetLastError", "GetModuleHandleA", "GetProcAddress",
                         "GetStartupInfoA", "InitializeCriticalSection",
                         "LeaveCriticalSection", "LoadLibraryA",
                         "SetUnhandledExceptionFilter", "Sleep", "TlsGetValue",
                         "VirtualProtect", "VirtualQuery"], "NT 3.1"),
        # The check DLL's look at the users' desktops from SYSTEM: its
        # folder and files, the probes it starts and waits for, the asking's
        # mutex, and the probe's and the asking helper's own calls.
        **dict.fromkeys(["CloseHandle", "CopyFileW", "CreateDirectoryW", "CreateFileW",
                         "CreateMutexW", "CreateProcessW", "DeleteFileW", "ExitProcess",
                         "GetCurrentProcessId", "GetExitCodeProcess", "GetModuleFileNameW",
                         "GetSystemDirectoryW", "GetTempPathW", "GetTickCount", "LoadLibraryW",
                         "LocalFree", "OpenMutexA", "ReleaseMutex", "RemoveDirectoryW",
                         "ResumeThread", "SetLastError", "TerminateProcess",
                         "WaitForMultipleObjects", "WaitForSingleObject", "WriteFile"], "NT 3.1"),
        # Takes the current folder out of the DLL search where
        # SetDefaultDllDirectories is missing.
        "SetDllDirectoryA": "XP SP1 / Server 2003",
    },
    "user32.dll": {**dict.fromkeys(USER32_IMPORTS, "NT 3.1"),
                   # The window station's calls: Microsoft's pages name Windows 2000
                   # as the first, as they do for every such call.
                   **dict.fromkeys(["GetProcessWindowStation", "GetUserObjectInformationA"],
                                   "2000")},
    # The C runtime's start-up and exit, the title search, the heap.
    "msvcrt.dll": dict.fromkeys(
        ["__getmainargs", "__initenv", "__p__acmdln", "__p__commode", "__p__fmode",
         "__set_app_type", "__setusermatherr", "_amsg_exit", "_cexit", "_initterm", "_iob",
         "_onexit", "abort", "calloc", "exit", "fprintf", "free", "fwrite", "malloc",
         "memcpy", "signal", "strlen", "strncmp", "strstr", "vfprintf",
         # the check DLL's paths
         "wcscat", "wcscpy", "wcslen", "wcsrchr",
         # and a DLL's start-up
         "_lock", "_unlock", "realloc"], "NT 4.0"),
}
# A 64-bit file's imports: each of these is in the 64-bit system DLLs of the
# first 64-bit Windows, and so is __iob_func, through which the x86-64 C
# runtime reaches the standard streams (the 32-bit one imports _iob).
FIRST_64 = "XP x64 / Server 2003 SP1"
FIRST_WINDOWS_64 = {dll: {**dict.fromkeys(names, FIRST_64),
                          **({"__iob_func": FIRST_64} if dll == "msvcrt.dll" else {})}
                    for dll, names in FIRST_WINDOWS.items()}
# The oldest Windows the README names, and the import that makes it so.
OLDEST_WINDOWS, OLDEST_BECAUSE = "XP SP1 / Server 2003", "SetDllDirectoryA"
# A hard limit: the file an installer carries stays this small, so a flag
# or a runtime object that adds a kilobyte shows here.
SIZE_LIMIT = 18 * 1024
# Words that make Windows take a program for an installer and elevate it.
INSTALLER_WORDS = ("install", "setup", "update", "patch")

RT_VERSION, RT_MANIFEST = 16, 24
NS = {"asm1": "urn:schemas-microsoft-com:asm.v1",
      "asm3": "urn:schemas-microsoft-com:asm.v3",
      "compat": "urn:schemas-microsoft-com:compatibility.v1",
      "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
      "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
SETTINGS = "asm3:application/asm3:windowsSettings/"
# The manifest's elements: what each is for, its path below <assembly>, and
# the attributes it must have ("text": its content), exactly.
MANIFEST_ELEMENTS = [
    ("runs as its caller, never elevated",
     "asm3:trustInfo/asm3:security/asm3:requestedPrivileges/asm3:requestedExecutionLevel",
     {"level": "asInvoker", "uiAccess": "false"}),
    ("per-monitor DPI aware (Windows 8.1 on)", SETTINGS + "ws2005:dpiAware", {"text": "true/pm"}),
    ("per-monitor DPI aware v2 (Windows 10 1607 on)", SETTINGS + "ws2016:dpiAwareness",
     {"text": "PerMonitorV2"}),
    ("Common Controls 6 for themed buttons",
     "asm1:dependency/asm1:dependentAssembly/asm1:assemblyIdentity",
     {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
      "processorArchitecture": "x86", "publicKeyToken": "6595b64144ccf1df", "language": "*"}),
]
# The Windows versions the manifest declares, by their documented ids.
SUPPORTED_OS = {
    "Vista": "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
EXE_NAME = "devstudio-gate.exe"
# The scan's three calls, and the window station's two, which tell whether
# the DLL runs where no one can see: all the DLL may import from user32.
SCAN_IMPORTS = {"EnumWindows", "GetWindowTextLengthA", "GetWindowTextA",
                "GetProcessWindowStation", "GetUserObjectInformationA"}
# The wide forms the check DLL imports, for paths and for the processes it
# starts as a user (a Windows path may hold what the ANSI code page cannot);
# the gate imports none.
DLL_WIDE = {"CopyFileW", "CreateDirectoryW", "CreateFileW", "CreateMutexW", "CreateProcessW",
            "DeleteFileW", "GetModuleFileNameW", "GetSystemDirectoryW", "GetTempPathW",
            "LoadLibraryW", "RemoveDirectoryW"}
# The check DLL's exports: its two answers, the includes' look, and
# rundll32's two entries, with the bytes of arguments each stdcall entry pops.
DLL_EXPORTS = {"IsDevStudioOpen": 0, "StopIfDevStudioOpen": 4, "LookForDevStudio": 16,
               "ProbeDevStudio": 16, "AskDevStudioUser": 16}
# rundll32's entries end the process with their answer (ExitProcess), the
# only way rundll32 has to hand one back: they never return, so no ret ends
# them; each must call ExitProcess before any ret.
ENDS_PROCESS = {"ProbeDevStudio", "AskDevStudioUser"}
# Its size limit: the scan and the look at the users' desktops.
DLL_SIZE_LIMIT = 28 * 1024
# What would change where the host process looks for DLLs: the DLL lives in
# an installer's process and must leave that to the installer.
DLL_SEARCH_CALLS = {"SetDllDirectoryA", "SetDllDirectoryW", "SetDefaultDllDirectories",
                    "AddDllDirectory", "RemoveDllDirectory", "SetSearchPathMode"}
VFT_APP, VFT_DLL = 1, 2
IMAGE_FILE_DLL = 0x2000
# What differs between the shipped files, by name: the target that builds
# it; whether it is a DLL; its machine (MACHINES); its subsystem (None: a
# DLL runs under its host's); what it may import from user32; the kernel32
# calls it must not import (beyond NOT_ON_VISTA); its exports, each with the
# bytes of arguments its stdcall entry pops (x86-64 has one calling
# convention, in which the caller pops); its size limit; whether it carries a manifest; its
# version resource's file type and names; the oldest Windows its imports
# allow, and the one import that makes it so (None: not one alone).
FILES = {
    EXE_NAME: dict(target="devstudio-gate", dll=False, machine="x86", subsystem="Windows GUI",
                   user32=USER32_IMPORTS, not_kernel32=set(), wide=set(), exports={},
                   size=SIZE_LIMIT, manifest=True, file_type=VFT_APP,
                   internal="devstudio-gate", oldest=(OLDEST_WINDOWS, OLDEST_BECAUSE)),
    # The DLL takes nothing out of its host's DLL search, so it has no
    # SetDllDirectoryA; the window station's calls make it Windows 2000.
    "devstudio-check.dll": dict(target="devstudio-check", dll=True, machine="x86",
                                subsystem=None, user32=SCAN_IMPORTS,
                                not_kernel32=DLL_SEARCH_CALLS, wide=DLL_WIDE,
                                exports=DLL_EXPORTS,
                                size=DLL_SIZE_LIMIT, manifest=False, file_type=VFT_DLL,
                                internal="devstudio-check", oldest=("2000", None)),
    # The same for 64-bit installers, from the same sources.
    "devstudio-check-x64.dll": dict(target="devstudio-check-x64", dll=True, machine="x64",
                                    subsystem=None, user32=SCAN_IMPORTS,
                                    not_kernel32=DLL_SEARCH_CALLS, wide=DLL_WIDE,
                                    exports=dict.fromkeys(DLL_EXPORTS, 0),
                                    size=DLL_SIZE_LIMIT, manifest=False, file_type=VFT_DLL,
                                    internal="devstudio-check-x64",
                                    oldest=(FIRST_64, None)),
}
# The licence: LICENSE's first line, and the id the copyright string names it by.
LICENSE_FILE = Path(__file__).resolve().parents[2] / "LICENSE"
LICENCE_TITLE, LICENCE_ID = "Boost Software License - Version 1.0", "BSL-1.0"

failures = []


def check(ok, what, actual):
    print(("ok   " if ok else "FAIL ") + what + ": " + str(actual))
    if not ok:
        failures.append(what)


def imports_by_dll(dump):
    """{dll name: [imported names]} from objdump -p's import tables."""
    tables = {}
    current = None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = tables.setdefault(m.group(1), [])
            continue
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if m and current is not None:
            current.append(m.group(1))
        elif not line.strip():
            current = None
    return tables


def check_properties(exe, objdump, source_dir, build_dir, version):
    if exe.name not in FILES:
        check(False, "a shipped file", f"{exe.name}, not one of {sorted(FILES)}")
        return
    spec = dict(FILES[exe.name], name=exe.name)
    dump = subprocess.run([objdump, "-p", str(exe)], check=True,
                          capture_output=True, text=True).stdout
    data = exe.read_bytes()
    characteristics = re.search(r"^Characteristics\s+0x([0-9a-f]+)", dump, re.M)
    is_dll = bool(characteristics and int(characteristics.group(1), 16) & IMAGE_FILE_DLL)
    check(is_dll == spec["dll"], "a DLL" if spec["dll"] else "a program, not a DLL",
          characteristics.group(0) if characteristics else "none")

    machine = MACHINES[spec["machine"]]
    fmt = re.search(r"file format (\S+)", dump)
    check(fmt is not None and fmt.group(1) == machine["format"],
          f"format is PE for {spec['machine']}", fmt.group(1) if fmt else "none")
    magic = re.search(r"^Magic\s+(\S+)\s+\((\S+)\)", dump, re.M)
    check(magic is not None and magic.group(2) == machine["magic"],
          f"optional header is {machine['magic']}", magic.group(0) if magic else "none")
    subsystem = re.search(r"^Subsystem\s+\S+\s+\((.*)\)", dump, re.M)
    if spec["subsystem"]:
        check(subsystem is not None and subsystem.group(1) == spec["subsystem"],
              "subsystem is Windows GUI (no console)", subsystem.group(1) if subsystem else "none")
    version_parts = [re.search(rf"^{part}SubsystemVersion\s+(\d+)$", dump, re.M)
                     for part in ("Major", "Minor")]
    subsystem_version = ".".join(m.group(1) for m in version_parts) \
        if all(version_parts) else "none"
    check(subsystem_version == machine["subsystem_version"],
          f"subsystem version {machine['subsystem_version']} (no later than the imports' "
          f"oldest Windows for {spec['machine']})", subsystem_version)
    stamp = re.search(r"^Time/Date\s+(.*)$", dump, re.M)
    check(stamp is not None and "1970" in stamp.group(1), "no link time in the header",
          stamp.group(1) if stamp else "none")

    tables = imports_by_dll(dump)
    dlls = {name.lower() for name in tables}
    check(dlls <= SYSTEM_DLLS, "loads only system DLLs", sorted(tables))
    check(not dlls & NOT_IMPORTED, "does not import comctl32 (the manifest brings it)",
          sorted(tables))
    user32 = next((names for dll, names in tables.items() if dll.lower() == "user32.dll"), [])
    check(set(user32) == spec["user32"] and len(user32) == len(spec["user32"]),
          f"imports from user32 exactly {', '.join(sorted(spec['user32']))}", sorted(user32))
    kernel32 = next((names for dll, names in tables.items() if dll.lower() == "kernel32.dll"),
                    [])
    search = sorted(set(kernel32) & spec["not_kernel32"])
    if spec["not_kernel32"]:
        check(not search, "imports nothing that changes where its host looks for DLLs", search)
    check_exports(exe, objdump, dump, spec["exports"], spec["machine"])
    wide = sorted(name for names in tables.values() for name in names
                  if re.search(r"[a-z]W$", name) and name not in spec["wide"])
    check(not wide, "imports no wide (W) forms" + (" but its paths'" if spec["wide"] else ""),
          wide)
    late = sorted(name for names in tables.values() for name in names if name in NOT_ON_VISTA)
    check(not late, "imports nothing Vista lacks (SetDefaultDllDirectories is looked up)", late)
    check_oldest_windows(tables, *spec["oldest"],
                         FIRST_WINDOWS_64 if spec["machine"] == "x64" else FIRST_WINDOWS)
    check_hardening(exe, objdump, dump, machine["characteristics"])

    check(len(data) <= spec["size"], f"size at most {spec['size'] // 1024} KiB",
          f"{len(data)} bytes")
    lowered = exe.name.lower()
    check(not any(word in lowered for word in INSTALLER_WORDS),
          "name free of installer words", exe.name)
    leaked = [p for p in {str(source_dir), str(build_dir)} if p.encode() in data]
    check(not leaked, "no build paths inside", leaked)
    check_resources(exe, version, spec)


def check_exports(exe, objdump, dump, wanted, machine):
    """Exactly the wanted names, undecorated, each a stdcall entry that pops
    its arguments (the first return after it is ret N, or ret for none; on
    x86-64 always ret, as the caller pops), no time in the export table,
    and the table's name the file's own."""
    names = re.findall(r"^\s+\[\s*\d+\]\s+(\S+)$",
                       dump.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
                       if "[Ordinal/Name Pointer] Table" in dump else "", re.M)
    check(sorted(names) == sorted(wanted), "exports exactly " + (", ".join(sorted(wanted))
                                                                  or "nothing"), names)
    if not wanted:
        return
    table = dump.split("The Export Tables", 1)[-1]
    stamp = re.search(r"^Time/Date stamp\s+(\S+)", table, re.M)
    check(stamp is not None and stamp.group(1) == "0", "no time in the export table",
          stamp.group(1) if stamp else "none")
    # The name the DLL gives itself: the 64-bit one's comes from a .def
    # rewritten at configure time, and a loader or a tool that lists a
    # process's modules by it would take one DLL for the other.
    own = re.search(r"^Name\s+[0-9a-f]+\s+(\S+)$", table, re.M)
    check(own is not None and own.group(1) == exe.name, f"the export table names it {exe.name}",
          own.group(1) if own else "no name")
    base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", dump, re.M).group(1), 16)
    rvas = [int(rva, 16) for rva in
            re.findall(r"^\s+\[\s*\d+\] \+base\[\s*\d+\]\s+([0-9a-f]+) Export RVA", dump,
                       re.M)]
    for name, rva in zip(names, rvas):
        if name not in wanted:
            continue
        start = base + rva
        code = subprocess.run([objdump, "-d", f"--start-address={start:#x}",
                               f"--stop-address={start + 0x400:#x}", str(exe)], check=True,
                              capture_output=True, text=True).stdout
        ret = re.search(r"\tret\s*(\$0x[0-9a-f]+)?", code)
        if name in ENDS_PROCESS:
            # The call through ExitProcess's slot of the import table: by
            # its address (x86) or the address objdump works out (x86-64).
            slot = exit_process_slot(exe)
            before = code[:ret.start()] if ret else code
            calls = slot is not None and re.search(
                rf"\tcall\s+\*0x0*{slot:x}\b|\tcall\s+\*.*# 0x0*{slot:x}\b", before)
            check(bool(calls), f"{name} ends the process: calls ExitProcess before any ret",
                  "it does" if calls else f"no call of ExitProcess's slot before {ret and ret.group(0).strip()}")
            continue
        popped = int(ret.group(1)[1:], 16) if ret and ret.group(1) else 0
        want = wanted[name]
        kind = f"stdcall with {want // 4} argument(s)" if machine == "x86" \
            else "x86-64's one calling convention"
        check(ret is not None and popped == want,
              f"{name} is {kind}: returns with " + (f"ret ${want:#x}" if want else "a plain ret"),
              ret.group(0).strip() if ret else "no ret")


def exit_process_slot(exe):
    """The address of kernel32's ExitProcess in the import address table."""
    for entry in pefile.PE(str(exe)).DIRECTORY_ENTRY_IMPORT:
        for imported in entry.imports:
            if entry.dll.decode().lower() == "kernel32.dll" and imported.name == b"ExitProcess":
                return imported.address
    return None


def check_oldest_windows(tables, oldest_windows, oldest_because, first_windows):
    """The oldest Windows that has every import, from first_windows
    (FIRST_WINDOWS or FIRST_WINDOWS_64), and the import that makes it so
    where one alone does."""
    first = {(dll, name): first_windows.get(dll.lower(), {}).get(name)
             for dll, names in tables.items() for name in names}
    unknown = sorted(f"{dll}!{name}" for (dll, name), since in first.items() if since is None)
    check(not unknown, "every import's first Windows is known (FIRST_WINDOWS)", unknown)
    known = {key: since for key, since in first.items() if since is not None}
    oldest = max(known.values(), key=WINDOWS_RELEASES.index, default=None)
    because = sorted(name for (_, name), since in known.items() if since == oldest)
    check(oldest == oldest_windows and (oldest_because is None or because == [oldest_because]),
          f"the imports allow Windows {oldest_windows} and later"
          + (f" ({oldest_because})" if oldest_because else ""),
          f"Windows {oldest} and later, for {because}")


def check_hardening(exe, objdump, dump, characteristics):
    """What the header asks of Windows, and what the sections allow."""
    flags = re.search(r"^DllCharacteristics\s+([0-9a-f]+)", dump, re.M)
    value = int(flags.group(1), 16) if flags else 0
    for what, bit in characteristics.items():
        check(value & bit == bit, f"header sets {what}", f"DllCharacteristics 0x{value:04x}")
    headers = subprocess.run([objdump, "-h", str(exe)], check=True,
                             capture_output=True, text=True).stdout
    names = re.findall(r"^\s*\d+\s+(\S+)\s+[0-9a-f]{8}\s", headers, re.M)
    check(".reloc" in names, "a .reloc section, so that ASLR can move it", names)
    if pefile is None:
        check(False, "python3-pefile importable (scripts/deps.sh windows)", sys.executable)
        return
    both = [section.Name.rstrip(b"\0").decode() for section in pefile.PE(str(exe)).sections
            if section.Characteristics & IMAGE_SCN_MEM_WRITE
            and section.Characteristics & IMAGE_SCN_MEM_EXECUTE]
    check(not both, "no section both writable and executable", both)
    # NO_SEH holds only while no code registers a handler: on 32-bit Windows
    # that is a write of the chain's head at fs:0.
    code = subprocess.run([objdump, "-d", str(exe)], check=True,
                          capture_output=True, text=True).stdout
    chain = [line.strip() for line in code.splitlines() if re.search(r"%fs:0x0\b", line)]
    check(not chain, "no code touches the SE handler chain (fs:0)", chain[:3])


def resources(pe):
    """{(type, id): [data of each language]} of the exe's resources."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        for entry in kind.directory.entries:
            for language in entry.directory.entries:
                at, size = language.data.struct.OffsetToData, language.data.struct.Size
                found.setdefault((kind.id, entry.id), []).append(pe.get_data(at, size))
    return found


def check_manifest(found):
    manifests = found.get((RT_MANIFEST, 1), [])
    check(len(manifests) == 1, "one manifest, id 1", sorted(found))
    if len(manifests) != 1:
        return
    try:
        root = ElementTree.fromstring(manifests[0])
    except ElementTree.ParseError as error:
        check(False, "manifest is well-formed XML", error)
        return
    check(root.tag == "{%s}assembly" % NS["asm1"] and root.get("manifestVersion") == "1.0",
          "manifest is an asm.v1 assembly, version 1.0", (root.tag, root.attrib))
    for what, path, want in MANIFEST_ELEMENTS:
        elements = root.findall(path, NS)
        got = [dict(e.attrib, text=e.text) if "text" in want else dict(e.attrib)
               for e in elements]
        check(got == [want], f"manifest: {what}", got or f"no {path}")
    declared = [e.get("Id") for e in
                root.findall("compat:compatibility/compat:application/compat:supportedOS", NS)]
    for name, guid in SUPPORTED_OS.items():
        check(guid in declared, f"manifest: supportedOS Windows {name}",
              guid if guid in declared else f"{guid} missing from {declared}")
    unknown = sorted(set(declared) - set(SUPPORTED_OS.values()))
    check(not unknown and len(declared) == len(SUPPORTED_OS),
          "manifest: no other or repeated supportedOS", declared)


def check_version(pe, found, version, spec):
    check(len(found.get((RT_VERSION, 1), [])) == 1, "one version resource, id 1",
          sorted(found))
    fixed = getattr(pe, "VS_FIXEDFILEINFO", [None])[0]
    parts = [int(p) for p in version.split(".")] + [0, 0, 0]
    want = ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3])
    check(getattr(fixed, "FileType", None) == spec["file_type"],
          "file type " + ("VFT_DLL" if spec["file_type"] == VFT_DLL else "VFT_APP"),
          getattr(fixed, "FileType", None))
    for field in ("FileVersion", "ProductVersion"):
        got = (getattr(fixed, field + "MS", None), getattr(fixed, field + "LS", None))
        check(got == want, f"fixed {field} is {version}",
              "%s.%s.%s.%s" % (got[0] >> 16, got[0] & 0xffff, got[1] >> 16, got[1] & 0xffff)
              if None not in got else "none")
    strings = {}
    blocks, translations = set(), set()
    for info in getattr(pe, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
            blocks.add(table.LangID.decode().lower())
        for var in getattr(info, "Var", []):
            words = [int(w, 16) for w in var.entry.get(b"Translation", "").split()]
            translations |= {f"{lang:04x}{page:04x}"
                             for lang, page in zip(words[::2], words[1::2])}
    # Windows looks the strings up by the language and code page that
    # Translation names: a block under another pair is never found, and the
    # file's details come up empty.
    check(translations and translations == blocks,
          "Translation names the string block's language and code page",
          f"Translation {sorted(translations)}, string blocks {sorted(blocks)}")
    # key: the value it must have, or None for any that is not empty.
    wanted = {"FileVersion": version, "ProductVersion": version,
              "OriginalFilename": spec["name"], "InternalName": spec["internal"],
              "FileDescription": None, "ProductName": None, "LegalCopyright": None}
    for key, value in wanted.items():
        got = strings.get(key)
        ok = got == value if value is not None else bool(got)
        check(ok, f"version string {key}" + (f" is {value!r}" if value else " set"), repr(got))
    title = LICENSE_FILE.read_text().split("\n", 1)[0] if LICENSE_FILE.is_file() else None
    check(title is not None and title.startswith(LICENCE_TITLE)
          and LICENCE_ID in strings.get("LegalCopyright", ""),
          f"LegalCopyright names {LICENCE_ID}, the licence in LICENSE",
          (strings.get("LegalCopyright"), title))
    worded = {k: v for k, v in strings.items()
              if any(word in v.lower() for word in INSTALLER_WORDS)}
    check(not worded, "version strings free of installer words", worded)


def check_resources(exe, version, spec):
    if pefile is None:
        check(False, "python3-pefile importable (scripts/deps.sh windows)", sys.executable)
        return
    pe = pefile.PE(str(exe))
    found = resources(pe)
    if spec["manifest"]:
        check_manifest(found)
    else:
        # A DLL's manifest (id 2) would bind what it loads; it loads nothing.
        check(not any(kind == RT_MANIFEST for kind, _ in found), "no manifest", sorted(found))
    check_version(pe, found, version, spec)


# The preset that builds the shipped files alone, as a release does.
PRODUCT_PRESET = "windows-x86-product"


def tracked_copy(source_dir, folder):
    """The files git tracks, as they are in the checkout (changes not yet
    committed included), copied into folder; nothing untracked, so neither
    a build folder nor a Wine prefix (whose dosdevices link to /) comes
    along. Symbolic links are copied as links."""
    listed = subprocess.run(["git", "-C", str(source_dir), "ls-files", "-z"], check=True,
                            capture_output=True).stdout.decode()
    for name in filter(None, listed.split("\0")):
        source = source_dir / name
        if not source.is_symlink() and not source.exists():
            continue  # deleted in the checkout, not yet in a commit
        target = folder / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    return folder


def build_product(source_dir, folder, env=None, configure_options=()):
    """Builds the shipped files by their preset in a copy of the tracked
    sources in folder; the build folder, or a CalledProcessError with what
    CMake or Ninja said."""
    src = tracked_copy(source_dir, folder / "src-copy")
    for command in (["cmake", "--preset", PRODUCT_PRESET, *configure_options],
                    ["cmake", "--build", "--preset", PRODUCT_PRESET]):
        subprocess.run(command, cwd=src, env=env, check=True, capture_output=True, text=True)
    return src / "build" / PRODUCT_PRESET


def same_bytes(what, data, reference):
    differ = next((i for i, (x, y) in enumerate(zip(data, reference)) if x != y), None)
    same = data == reference
    check(same, what, "same" if same else f"{len(data)} vs {len(reference)} bytes, first "
          f"difference at {differ if differ is not None else min(len(data), len(reference))}")


def check_reproducible(exe, source_dir, work_dir):
    work_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=work_dir) as tmp:
        # Two folders of different names and depths.
        copies = {f"copy {where}": (build_product(source_dir, Path(tmp) / where)
                                    / exe.name).read_bytes()
                  for where in ("a", "second/folder")}
    reference = exe.read_bytes()
    # Each copy against this build; this build against itself could not differ.
    for name, data in copies.items():
        same_bytes(f"{name} byte for byte as this build", data, reference)


# The sources of both check DLLs; the 64-bit one is built by a build of its
# own (check-x64/, CMakeLists.txt), which the main build must run every time.
CHECK_SOURCE = Path("src/devstudio_check.cpp")
CHECK_DLLS = ("devstudio-check.dll", "devstudio-check-x64.dll")


def check_rebuilt(source_dir, work_dir):
    """After an edit of the check DLL's source, one more build of the
    shipped files' preset gives both DLLs anew, the 64-bit one too: a
    string of the source that the DLLs hold is changed (same length, other
    letters), and each DLL must hold the new one and not the old."""
    work_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=work_dir) as tmp:
        try:
            built = build_product(source_dir, Path(tmp))
        except subprocess.CalledProcessError as error:
            check(False, f"{PRODUCT_PRESET} builds in a copy",
                  f"{' '.join(error.cmd)}: {(error.stdout + error.stderr).strip()[-1500:]}")
            return
        before = {name: (built / name).read_bytes() for name in CHECK_DLLS}
        source = Path(tmp) / "src-copy" / CHECK_SOURCE
        text = source.read_text()
        # Whichever string the source holds today that both DLLs carry, once
        # each: one that is also part of another would still be there.
        held = [m.group(1) for m in re.finditer(r'"([A-Za-z][^"\\]{7,})"', text)
                if not text[:m.start()].rsplit("\n", 1)[-1].lstrip().startswith("#")
                and all(data.count(m.group(1).encode()) == 1 for data in before.values())]
        check(bool(held), f"a string of {CHECK_SOURCE} in both DLLs, to change", held[:1])
        if not held:
            return
        old = held[0]
        new = old.swapcase()
        source.write_text(text.replace(f'"{old}"', f'"{new}"', 1))
        try:
            subprocess.run(["cmake", "--build", "--preset", PRODUCT_PRESET], cwd=source.parents[1],
                           check=True, capture_output=True, text=True)
        except subprocess.CalledProcessError as error:
            check(False, f"{PRODUCT_PRESET} builds again after the edit",
                  f"{(error.stdout + error.stderr).strip()[-1500:]}")
            return
        for name in CHECK_DLLS:
            data = (built / name).read_bytes()
            anew = new.encode() in data and old.encode() not in data
            check(anew, f"{name} built anew after {CHECK_SOURCE} changed "
                  f"({old[:20]!r}... to {new[:20]!r}...)",
                  "the new string" if anew else "the old string: the DLL of the build before"
                  if old.encode() in data else "neither string")


def check_alone(build_dir, source_dir, work_dir, tools):
    """The shipped files' preset configures and builds with nothing on PATH
    but links to the given tools, and CMake looking in no system folder of
    its own: each file byte for byte as this build's."""
    work_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=work_dir) as tmp:
        bin_dir = Path(tmp) / "bin"
        bin_dir.mkdir()
        for tool in tools:
            (bin_dir / tool.name).symlink_to(tool)
        check(True, "PATH holds only", sorted(p.name for p in bin_dir.iterdir()))
        try:
            built = build_product(source_dir, Path(tmp), env={"PATH": str(bin_dir)},
                                  configure_options=["-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF"])
        except subprocess.CalledProcessError as error:
            check(False, f"{PRODUCT_PRESET} configures and builds with that PATH",
                  f"{' '.join(error.cmd)}: {(error.stdout + error.stderr).strip()[-1500:]}")
            return
        # A program that the configure step found elsewhere (by a path of
        # its own) would be one more thing the build needs.
        # Its cache, and the 64-bit DLL's build's.
        found = [line for cache in (built / "CMakeCache.txt", built / "check-x64" / "CMakeCache.txt")
                 if cache.is_file() for line in cache.read_text().splitlines()
                 if re.match(r"[^#/]+:FILEPATH=/", line)]
        outside = [line for line in found
                   if not line.split("=", 1)[1].startswith((str(bin_dir), tmp))]
        check(not outside, "no program found outside that PATH", outside)
        for name in FILES:
            data = (built / name).read_bytes()
            same_bytes(f"{name} byte for byte as this build's "
                       f"(sha256 {hashlib.sha256(data).hexdigest()})",
                       data, (build_dir / name).read_bytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("what", choices=["properties", "reproducible", "alone", "rebuilt"])
    parser.add_argument("--exe", "--file", dest="exe", type=Path,
                        help="the built file: " + " or ".join(FILES) + " (alone: both)")
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--version", required=True, help="the project's version, e.g. 1.0.0")
    parser.add_argument("--tool", type=Path, action="append", default=[],
                        help="alone: a program to link into the PATH of the build")
    args = parser.parse_args()
    if args.what == "alone":
        check_alone(args.build_dir, args.source_dir, args.build_dir / "product-alone",
                    args.tool)
        return report()
    if args.what == "rebuilt":
        check_rebuilt(args.source_dir, args.build_dir / "rebuilt")
        return report()
    if args.exe is None:
        parser.error("--file is needed")
    # These checks are of the file as the linker wrote it; a signature
    # changes its size and bytes, so each check would fail for that alone.
    signature = signing.signature_size(args.exe)
    check(not signature, "the file as the linker wrote it, not signed",
          signing.SIGNED_BUILD.format(exe=args.exe, size=signature)
          if signature else "no signature")
    if not signature and args.what == "properties":
        check_properties(args.exe, args.objdump, args.source_dir, args.build_dir, args.version)
    elif not signature:
        check_reproducible(args.exe, args.source_dir, args.build_dir / "reproducible")
    return report()


def report():
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
