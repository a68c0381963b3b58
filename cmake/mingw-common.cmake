# What both mingw-w64 toolchain files share, kept in one place so that a
# change reaches the 32- and the 64-bit build alike. Each includes it after
# setting MINGW_TRIPLE and MINGW_PACKAGE.
set(CMAKE_SYSTEM_NAME Windows)

# The win32-threads variant first: its C++ runtime needs no winpthread, and
# naming it keeps the build the same whichever variant the system's
# alternatives point at.
find_program(MINGW_CXX NAMES ${MINGW_TRIPLE}-g++-win32 ${MINGW_TRIPLE}-g++)
find_program(MINGW_WINDRES NAMES ${MINGW_TRIPLE}-windres)
if(NOT MINGW_CXX)
  message(FATAL_ERROR
    "${MINGW_TRIPLE}-g++ not found. Install the cross compilers first:\n"
    "  apt-get install ${MINGW_PACKAGE}")
endif()

set(CMAKE_CXX_COMPILER ${MINGW_CXX})
if(MINGW_WINDRES)
  set(CMAKE_RC_COMPILER ${MINGW_WINDRES})
endif()

# Headers and libraries come from the cross sysroot only; programs run
# during the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
