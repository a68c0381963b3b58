# How a suite's table of cases (tests/SUITE/suite.py, read through the
# harness's `python3 -m harness SUITE --list`) becomes ctest's tests. Every
# suite is registered by gate_suite alone: the names, labels, environment,
# time bound and Wine prefix of each of its tests come from here.
#
#   SUITE.CASE        a case with no Wine, or in the 32-bit prefix
#   SUITE.CASE.win64  the same case in the 64-bit prefix (the 32-bit gate
#                     under WoW64, the helpers 64-bit)
#
# Labels: the suite's name; wine for every test in a prefix; win64 for those
# in the 64-bit one. TIMEOUT is the case's own time budget (the bound the
# harness sets itself) and the harness's time to clean up after it. The two
# prefixes are fixtures of the harness (wine_prefix, wine_prefix64), made by
# the wine suite's prefix case; their tests run one at a time in each prefix,
# and the two prefixes side by side.

# The files of the build that the harness runs, NAME=PATH a line, as the
# folders that build them add them to the global property GATE_HARNESS_FILES
# (the example installers, say): written out by every call of gate_suite, so
# the last has them all, in BUILD_DIR/harness-files.txt for the harness
# (run.built_file).
function(gate_suite suite)
  get_property(files GLOBAL PROPERTY GATE_HARNESS_FILES)
  list(JOIN files "\n" files)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/harness-files.txt CONTENT "${files}\n" @ONLY)
  set(tests ${PROJECT_SOURCE_DIR}/tests)
  # The harness's package, and nothing written into the source tree.
  set(env PYTHONPATH=${tests} PYTHONDONTWRITEBYTECODE=1)
  # The configure step runs again when the table or the harness changes.
  file(GLOB library CONFIGURE_DEPENDS ${tests}/harness/*.py ${tests}/wine/*.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tests}/${suite}/suite.py
    ${library} ${tests}/wine/wine.env)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env}
      ${GATE_PYTHON} -m harness ${suite} --list
    OUTPUT_VARIABLE rows OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  foreach(row ${rows})
    # CASE:TIMEOUT:ARCHES:ROLE, ARCHES "-" for none or "win32,win64",
    # ROLE makes (the prefix) or uses.
    string(REPLACE ":" ";" fields ${row})
    list(GET fields 0 case)
    list(GET fields 1 timeout)
    list(GET fields 2 arches)
    list(GET fields 3 role)
    if(arches STREQUAL "-")
      add_test(NAME ${suite}.${case}
        COMMAND ${GATE_PYTHON} -m harness ${suite} ${case} ${CMAKE_BINARY_DIR})
      set_tests_properties(${suite}.${case} PROPERTIES LABELS ${suite} TIMEOUT ${timeout}
        ENVIRONMENT "${env}")
      continue()
    endif()
    string(REPLACE "," ";" arches ${arches})
    foreach(arch ${arches})
      if(arch STREQUAL win32)
        set(name ${suite}.${case})
        set(fixture wine_prefix)
        set(labels ${suite} wine)
      else()
        set(name ${suite}.${case}.${arch})
        set(fixture wine_prefix64)
        set(labels ${suite} wine ${arch})
      endif()
      if(role STREQUAL makes)
        set(needs FIXTURES_SETUP)
      else()
        set(needs FIXTURES_REQUIRED)
      endif()
      add_test(NAME ${name}
        COMMAND ${GATE_PYTHON} -m harness ${suite} ${case} ${CMAKE_BINARY_DIR} --arch ${arch})
      set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
        ENVIRONMENT "${env}" ${needs} ${fixture} RESOURCE_LOCK ${fixture})
    endforeach()
  endforeach()
endfunction()
