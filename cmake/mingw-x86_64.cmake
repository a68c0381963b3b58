# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (package
# g++-mingw-w64-x86-64). Built so: the check DLL for 64-bit installers
# (devstudio-check-x64.dll, a build of its own that the top-level build
# runs), and the Wine tests' 64-bit helpers (tests/wine/x86_64). The gate
# stays 32-bit. The rest is cmake/mingw-common.cmake's.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(MINGW_PACKAGE g++-mingw-w64-x86-64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
