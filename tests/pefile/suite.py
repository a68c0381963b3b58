"""The checks of the shipped files, read as PE files on Linux, as a suite
with no Wine: each case runs one check of check_exe.py or
check_licences.py on this build, with the tools and version its CMake cache
names. The tests keep the names they are known by (exe.* the gate, dll.* the
check DLL, dll64.* its 64-bit build, dll64.rebuilt its build again after
an edit, product.alone, licences.PROGRAM) and the label exe
(tests/pefile/CMakeLists.txt)."""
import sys
from pathlib import Path

from harness.run import Case, run

HERE = Path(__file__).resolve().parent
# The tests are named by their cases alone, not SUITE.CASE.
TEST_PREFIX = ""
# The shipped files, by the first word of their checks' names, with the
# objdump of their machine, by its name in the CMake cache.
SHIPPED = {"exe": ("devstudio-gate.exe", "MINGW_OBJDUMP"),
           "dll": ("devstudio-check.dll", "MINGW_OBJDUMP"),
           "dll64": ("devstudio-check-x64.dll", "MINGW64_OBJDUMP")}
# The programs on the PATH of product.alone, by their names in the CMake
# cache: CMake, Ninja, and for each machine the compiler, windres, and the
# prefixed gcc beside windres that it preprocesses with.
ALONE_TOOLS = ["CMAKE_COMMAND", "CMAKE_MAKE_PROGRAM", "MINGW_CXX", "MINGW_WINDRES",
               "MINGW_RC_PREPROCESSOR", "MINGW64_CXX", "MINGW64_WINDRES",
               "MINGW64_RC_PREPROCESSOR"]


def checked(context, script, *args, seconds):
    """script's run with args; its output is the test's, its failure one
    problem."""
    result = run([sys.executable, HERE / script, *args], check=False, timeout=seconds)
    print((result.stdout + result.stderr).rstrip())
    if result.returncode != 0:
        return [f"{script} {args[0]} ended with {result.returncode} (its lines above)"]
    return []


def common(context):
    return ["--source-dir", context.source_dir, "--build-dir", context.build_dir,
            "--version", context.cached("CMAKE_PROJECT_VERSION")]


def check_file(kind, what):
    """exe.what or dll.what: check_exe.py what on that shipped file."""
    name, objdump = SHIPPED[kind]

    def case(context):
        return checked(context, "check_exe.py", what, "--file", context.build_dir / name,
                       "--objdump", context.cached(objdump), *common(context), seconds=180)
    return case


def check_alone(context):
    tools = [arg for name in ALONE_TOOLS for arg in ("--tool", context.cached(name))]
    return checked(context, "check_exe.py", "alone", *common(context), *tools, seconds=180)


def check_rebuilt(context):
    return checked(context, "check_exe.py", "rebuilt", *common(context), seconds=240)


def check_licences(name, objdump):
    """What the link of the shipped file name took from outside the
    project, against its list in THIRD-PARTY-NOTICES."""
    def case(context):
        objdump_name = Path(context.cached(objdump)).name
        return checked(context, "check_licences.py", "--map", context.build_dir / f"{name}.map",
                       "--name", name, "--build-dir", context.build_dir,
                       "--notices", context.source_dir / "THIRD-PARTY-NOTICES",
                       "--tool-prefix", objdump_name[:-len("objdump")], seconds=60)
    return case


CASES = [
    *(Case(f"{kind}.{what}", check_file(kind, what), seconds=180)
      for what in ("properties", "reproducible") for kind in SHIPPED),
    Case("product.alone", check_alone, seconds=180),
    # An edit of the DLL's source reaches the 64-bit DLL on the next build.
    Case("dll64.rebuilt", check_rebuilt, seconds=240),
    *(Case(f"licences.{Path(name).stem}", check_licences(name, objdump), seconds=60)
      for name, objdump in SHIPPED.values()),
]
