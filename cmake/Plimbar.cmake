# Helpers shared by every target folder.

# Where every program lands, so that plugins sit in one folder beside the main program.
set(PLIMBAR_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(PLIMBAR_PLUGIN_DIR ${CMAKE_BINARY_DIR}/bin/plugins)
# Plugins that only tests start live apart, so that the program never offers them.
set(PLIMBAR_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test-plugins)

# plimbar_executable(<name> [PLUGIN | TEST_PLUGIN] [VERSION <x.y.z>] SOURCES ... LIBS ...)
# An executable with mimalloc linked first, so that it replaces malloc process-wide.
# Both plugin kinds are compiled with PLIMBAR_PLUGIN_VERSION (VERSION, else the project's) and
# land in a folder of their own. A PLUGIN goes below bin/plugins/ and, after each link, runs once
# without arguments to write its manifest beside itself, where the program discovers it. A
# TEST_PLUGIN goes below test-plugins/ and writes no manifest.
function(plimbar_executable name)
  cmake_parse_arguments(ARG "PLUGIN;TEST_PLUGIN" "VERSION" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Kept even where the program's own objects call no allocation function directly (the
  # linker would otherwise drop it as unneeded and leave the system allocator in place).
  target_link_libraries(${name} PRIVATE "-Wl,--push-state,--no-as-needed" mimalloc
                                        "-Wl,--pop-state" ${ARG_LIBS})
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  if(ARG_PLUGIN OR ARG_TEST_PLUGIN)
    target_compile_definitions(${name} PRIVATE PLIMBAR_PLUGIN_VERSION="${ARG_VERSION}")
  endif()
  if(ARG_PLUGIN)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PLIMBAR_PLUGIN_DIR}/${name})
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND $<TARGET_FILE:${name}>
      COMMENT "Writing the manifest of ${name}"
      VERBATIM)
    # The plugin-host tests check the manifests the build leaves.
    if(TARGET plugin_host_tests)
      add_dependencies(plugin_host_tests ${name})
    endif()
  elseif(ARG_TEST_PLUGIN)
    set_target_properties(${name} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${PLIMBAR_TEST_PLUGIN_DIR}/${name})
  else()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PLIMBAR_BIN_DIR})
  endif()
endfunction()

# plimbar_tests(<name> SOURCES ... LIBS ... [ENV VAR=value ...] [LABELS ...]
#               [SERVER_TESTS <gtest filter>])
# One GoogleTest binary per target folder, registered test by test with CTest. The tests that
# SERVER_TESTS matches talk to loopback servers: they carry the label `server`.
function(plimbar_tests name)
  if(NOT PLIMBAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;SERVER_TESTS" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "plimbar_tests(${name}): no SOURCES")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE mimalloc GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE
    PLIMBAR_BIN_DIR="${PLIMBAR_BIN_DIR}" PLIMBAR_PLUGIN_DIR="${PLIMBAR_PLUGIN_DIR}"
    PLIMBAR_TEST_PLUGIN_DIR="${PLIMBAR_TEST_PLUGIN_DIR}"
    PLIMBAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PLIMBAR_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # An empty value would vanish from the property list and shift the pairs after it (a
  # binary without ENV lost its labels), so only the properties that have values are passed.
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERVER_TESTS)
    # Discovery passes properties on as a flat list, where a second label would become a
    # property name of its own: the server tests carry `server` alone.
    if(ARG_LABELS)
      message(FATAL_ERROR "plimbar_tests(${name}): SERVER_TESTS with LABELS")
    endif()
    set(server_props TIMEOUT ${ARG_TIMEOUT} LABELS server)
    if(ARG_ENV)
      list(APPEND server_props ENVIRONMENT "${ARG_ENV}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SERVER_TESTS}"
                         PROPERTIES ${props})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERVER_TESTS}"
                         PROPERTIES ${server_props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# plimbar_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>)
# A libFuzzer target, built only with PLIMBAR_FUZZ=ON under clang.
function(plimbar_fuzzer name)
  if(NOT PLIMBAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

include(GoogleTest)
