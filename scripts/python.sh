# The one Python of the project, sourced by every script that runs Python
# and read by CMakeLists.txt for GATE_PYTHON: Debian's own, which sees
# python3-pefile (a python3 that comes first on PATH may not). The Python
# files carry "#!/usr/bin/env python3" for an editor's sake only: the
# scripts and CMake always run them by this one.
GATE_PYTHON=/usr/bin/python3
