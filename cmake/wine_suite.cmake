# How a suite's table of cases (tests/SUITE/suite.py, read through the
# harness's `python3 -m harness SUITE --list`) becomes ctest's tests. Every
# suite is registered by gate_suite alone: the names, labels, environment,
# time bound, Wine and prefix of each of its tests come from here and from
# the harness's listing, which names them:
#
#   SUITE.CASE               a case with no Wine, or in the 32-bit prefix
#   SUITE.CASE.win64         the same case in the 64-bit prefix (the 32-bit
#                            gate under WoW64, the helpers 64-bit)
#   ... .wineW               the same under Wine W, for every Wine of
#                            GATE_WINES but the host's (8)
#
# Labels: the suite's name (or gate_suite's LABEL); wine and wineW for every test under Wine W;
# win64 for those in the 64-bit prefix. TIMEOUT is the case's own time
# budget (the bound the harness sets itself) and the harness's time to clean
# up after it. Each Wine's two templates are fixtures (wine_prefix_W_ARCH),
# made by the wine suite's prefix case and looked at after all the others
# by its prefix_unchanged case; every other case runs in a copy-on-write
# view of its own of one of them, so any number run at once.
#
# The Wines: 8 is this machine's (Debian 12's Wine 8.0), 10 Debian 13's Wine
# 10.0 in the chroot that scripts/deps.sh wine10 makes, in GATE_WINE10_ROOT.
set(GATE_WINES 8 10 CACHE STRING
  "The Wines the Windows tests run under, by the harness's names for them (tests/harness/wine.py)")
# By the rule of scripts/deps.sh: the environment's GATE_WINE10_ROOT, or the
# user's cache, where every checkout on the machine finds the same chroot.
if(DEFINED ENV{GATE_WINE10_ROOT} AND NOT "$ENV{GATE_WINE10_ROOT}" STREQUAL "")
  set(wine10_root "$ENV{GATE_WINE10_ROOT}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(wine10_root "$ENV{XDG_CACHE_HOME}/devstudio-gate/wine10-trixie")
else()
  set(wine10_root "$ENV{HOME}/.cache/devstudio-gate/wine10-trixie")
endif()
set(GATE_WINE10_ROOT ${wine10_root} CACHE PATH
  "The Debian 13 chroot with Wine 10.0 (scripts/deps.sh wine10 makes it)")
if("10" IN_LIST GATE_WINES AND NOT EXISTS ${GATE_WINE10_ROOT}/usr/bin/wine)
  message(WARNING "GATE_WINES names Wine 10, but there is no Wine 10 chroot in "
    "${GATE_WINE10_ROOT}: its tests will fail until `scripts/deps.sh wine10` (as root) makes "
    "it. Or leave it out: -DGATE_WINES=8")
endif()

# The files of the build that the harness runs, NAME=PATH a line, as the
# folders that build them add them to the global property GATE_HARNESS_FILES
# (the example installers, say): written out by every call of gate_suite, so
# the last has them all, in BUILD_DIR/harness-files.txt for the harness
# (run.built_file).
#
# gate_suite(SUITE [LABEL LABEL]): LABEL in place of the suite's name as its
# tests' first label.
function(gate_suite suite)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "")
  set(label ${suite})
  if(arg_LABEL)
    set(label ${arg_LABEL})
  endif()
  get_property(files GLOBAL PROPERTY GATE_HARNESS_FILES)
  list(JOIN files "\n" files)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/harness-files.txt CONTENT "${files}\n" @ONLY)
  set(tests ${PROJECT_SOURCE_DIR}/tests)
  # The harness's package, and nothing written into the source tree.
  set(env PYTHONPATH=${tests} PYTHONDONTWRITEBYTECODE=1 GATE_WINE10_ROOT=${GATE_WINE10_ROOT})
  # The configure step runs again when the table or the harness changes.
  file(GLOB library CONFIGURE_DEPENDS ${tests}/harness/*.py ${tests}/wine/*.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tests}/${suite}/suite.py
    ${library} ${tests}/wine/wine.env)
  list(JOIN GATE_WINES "," wines)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env}
      ${GATE_PYTHON} -m harness ${suite} --list --wines ${wines}
    OUTPUT_VARIABLE rows OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  foreach(row ${rows})
    # NAME:CASE:ARCH:WINE:TIMEOUT:ROLE, ARCH and WINE "-" for a case with no
    # Wine; ROLE makes (the template), checks (it, after the rest) or uses.
    string(REPLACE ":" ";" fields ${row})
    list(GET fields 0 name)
    list(GET fields 1 case)
    list(GET fields 2 arch)
    list(GET fields 3 wine)
    list(GET fields 4 timeout)
    list(GET fields 5 role)
    if(wine STREQUAL "-")
      add_test(NAME ${name}
        COMMAND ${GATE_PYTHON} -m harness ${suite} ${case} ${CMAKE_BINARY_DIR})
      set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
        ENVIRONMENT "${env}")
      continue()
    endif()
    set(labels ${label} wine wine${wine})
    if(arch STREQUAL win64)
      list(APPEND labels win64)
    endif()
    set(needs_makes FIXTURES_SETUP)
    set(needs_checks FIXTURES_CLEANUP)
    set(needs_uses FIXTURES_REQUIRED)
    add_test(NAME ${name}
      COMMAND ${GATE_PYTHON} -m harness ${suite} ${case} ${CMAKE_BINARY_DIR} --arch ${arch}
        --wine ${wine})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
      ENVIRONMENT "${env}" ${needs_${role}} wine_prefix_${wine}_${arch})
  endforeach()
endfunction()
