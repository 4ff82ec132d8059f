# Project-wide build settings and helpers.
#
#   TOLVANE_WINDOWS   building for Windows (win64 or win32 preset)
#   TOLVANE_RUN_TESTS test programs of this tree can run here (native, or
#                     under Wine: win64 always, win32 where 32-bit programs run)
#   TOLVANE_ADDR2LINE the Windows toolchain's addr2line (Windows trees)

if(WIN32)
  set(TOLVANE_WINDOWS ON)
else()
  set(TOLVANE_WINDOWS OFF)
  if(NOT TOLVANE_NATIVE)
    message(FATAL_ERROR "Use the win64, win32 or native preset.")
  endif()
endif()

if(TOLVANE_NATIVE)
  set(TOLVANE_RUN_TESTS ON)
  set(TOLVANE_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${TOLVANE_SANITIZE})
  add_link_options(${TOLVANE_SANITIZE})
else()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TOLVANE_RUN_TESTS ON)
    set(TOLVANE_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader that runs the 64-bit test programs")
  else()
    # Whether a machine runs 32-bit programs depends on its kernel; the test
    # command finds out and turns this off where they cannot run. The tree is
    # then built and checked from its binaries only.
    option(TOLVANE_RUN_WIN32_TESTS "Run the 32-bit test programs under the 32-bit Wine loader" ON)
    set(TOLVANE_RUN_TESTS ${TOLVANE_RUN_WIN32_TESTS})
    set(TOLVANE_WINE /usr/lib/wine/wine CACHE FILEPATH "Wine loader that runs the 32-bit test programs")
  endif()
  # Test programs start through a runner that starts a program once more
  # when Wine failed to start it, never after it ran.
  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  # The toolchain's addr2line names our binaries' addresses in the checks,
  # independently of the facility's own debug-information readers.
  get_filename_component(_tool_prefix ${CMAKE_CXX_COMPILER} NAME)
  string(REGEX REPLACE "g\\+\\+.*$" "" _tool_prefix ${_tool_prefix})
  find_program(TOLVANE_ADDR2LINE ${_tool_prefix}addr2line REQUIRED)
  if(NOT TOLVANE_SYSTEM_PYTHON)
    message(FATAL_ERROR "The Windows trees need /usr/bin/python3 to run their tests under Wine.")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVANE_SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/tools/lib/wine_run.py
      ${TOLVANE_WINE})
endif()

# Debug information is line tables and function descriptions only: what
# addr2line, the library-data writer, the call-stack checks and the
# sanitizers' reports read. Full type and variable information made each
# statically linked test program several times larger, and the three trees
# together outgrew a CI machine's disk. Set before GoogleTest so that its
# objects follow too.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_C_FLAGS_DEBUG "-g1")
set(CMAKE_CXX_FLAGS_DEBUG "-g1")

# GoogleTest from Debian's source package, built with this tree's toolchain
# (before our warning flags, which are for our own code).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
enable_testing()

# GoogleTest's XML results of every test program, read by the test command.
# Windows programs see the tree through Wine's drive Z:.
if(TOLVANE_WINDOWS)
  set(TOLVANE_TEST_RESULTS_DIR Z:${CMAKE_BINARY_DIR}/test-results)
else()
  set(TOLVANE_TEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/TestsRunAlone.cmake)

add_compile_options(-Wall -Wextra)
if(TOLVANE_WERROR)
  add_compile_options(-Werror)
endif()
if(TOLVANE_WINDOWS)
  # The frame-based stack tracers follow the chain of saved frame pointers
  # ([F] the caller's frame, [F + pointer size] the return address): every
  # routine of both builds that calls another keeps one (GCC sets up none in
  # a 32-bit routine that calls nothing, whatever the option says).
  add_compile_options(-fno-omit-frame-pointer)
  # For the sources that read the thread's environment block through the
  # system's routines (NtCurrentTeb, GetCurrentFiber): GCC 12 takes their
  # loads at small fixed offsets of the thread's segment for accesses through
  # a null pointer (-Warray-bounds) unless no address counts as out of reach.
  set(TOLVANE_THREAD_BLOCK_READS --param=min-pagesize=0)
endif()

if(TOLVANE_WINDOWS)
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 WINVER=0x0601)
endif()

# tolvane_add_test(<name> SOURCES <src...> LIBS <lib...> [PROPERTIES <name value...>])
# A GoogleTest program, registered with CTest where it can run (see
# tolvane_register_gtest), with the given test properties.
function(tolvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
  if(TOLVANE_WINDOWS)
    target_link_options(${name} PRIVATE -mconsole)
  endif()
  tolvane_compile_test_sources(${name})
  tolvane_register_gtest(${name} PROPERTIES ${T_PROPERTIES})
endfunction()

# How many times its usual time a test may take before CTest stops it: more
# than 1 where the tests run many times slower than on the machines we build
# on (tools/test32-guest.sh, whose emulator runs them about ten times slower).
set(TOLVANE_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time limit")
if(NOT TOLVANE_TEST_TIMEOUT_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TOLVANE_TEST_TIMEOUT_SCALE must be a whole number of at least 1, not '${TOLVANE_TEST_TIMEOUT_SCALE}'")
endif()

# tolvane_test_timeout(<seconds> <test>...)
# Sets the time limit of the named CTest entries of the calling directory to
# <seconds> times TOLVANE_TEST_TIMEOUT_SCALE.
function(tolvane_test_timeout seconds)
  math(EXPR _limit "${seconds} * ${TOLVANE_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${_limit})
endfunction()

# tolvane_register_gtest(<target> [PROPERTIES <name value...>] [ARGS <argument...>])
# Registers a GoogleTest program with CTest where this tree's tests run: one
# entry that runs all its cases in one process, and one entry of its own for
# each case named in cmake/TestsRunAlone.cmake (left out of the first). Each
# entry writes GoogleTest's XML results into the tree's test-results folder,
# from which the test command counts cases rather than programs. ARGS are
# further arguments of every run (the program reads them itself).
function(tolvane_register_gtest target)
  cmake_parse_arguments(T "" "" "PROPERTIES;ARGS" ${ARGN})
  if(NOT TOLVANE_RUN_TESTS)
    return()
  endif()
  set(_alone)
  foreach(_entry IN LISTS TOLVANE_TESTS_RUN_ALONE)
    if(_entry MATCHES "^${target}:([^:]+)$")
      list(APPEND _alone ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(_results ${TOLVANE_TEST_RESULTS_DIR})
  set(_rest "*")
  if(_alone)
    list(JOIN _alone ":" _excluded)
    set(_rest "*-${_excluded}")
  endif()
  add_test(NAME ${target} COMMAND ${target} --gtest_filter=${_rest}
           --gtest_output=xml:${_results}/${target}.xml ${T_ARGS})
  set_tests_properties(${target} PROPERTIES LABELS gtest ${T_PROPERTIES})
  tolvane_test_timeout(900 ${target})
  foreach(_case IN LISTS _alone)
    string(MAKE_C_IDENTIFIER "${_case}" _file)
    add_test(NAME ${target}/${_case} COMMAND ${target} --gtest_filter=${_case}
             --gtest_output=xml:${_results}/${target}@${_file}.xml ${T_ARGS})
    set_tests_properties(${target}/${_case} PROPERTIES LABELS gtest ${T_PROPERTIES})
    tolvane_test_timeout(300 ${target}/${_case})
  endforeach()
endfunction()

# tolvane_lock_tests(<lock> <test>...)
# Adds a resource lock to those of the named CTest entries that this tree
# registers (entries of test programs, of cases run alone, or of checks), so
# that no two entries holding the lock run at the same time.
function(tolvane_lock_tests lock)
  foreach(_test IN LISTS ARGN)
    if(TEST "${_test}")
      set_property(TEST "${_test}" APPEND PROPERTY RESOURCE_LOCK ${lock})
    endif()
  endforeach()
endfunction()

# tolvane_precompile_windows_header()
# Windows trees: a source of a program or library that includes <windows.h>
# (itself or through the tree's headers) before any code of the tree's own
# takes it, with the standard headers our sources use most, from one header
# precompiled per tree: parsing them took half or more of the compile time
# of such a source (a whole Windows tree built in a quarter less processor
# time). The precompiled header comes first, so it serves only sources that
# would compile the same (cmake/WindowsHeaderUsers.py finds them when the
# tree is configured): the platform-free ones must not see the macros of
# <windows.h> (SendMessage, MessageBox), nor must the tree's headers that a
# source includes before it. Only targets compiled with the tree's own
# options take it (test programs have GoogleTest's header; modules that
# stand for a third party's, or that test how the compiler's options shape
# the code, keep their own options). A source whose includes change compiles
# as the last configure found it, which is only slower or faster. With a
# precompiled header GCC 12 may warn of out-of-bounds copies in the inlined
# code of std::basic_string that it does not report without one (see the
# test sources below): InputQuery.cpp passes its texts as views for that.
function(tolvane_precompile_windows_header)
  if(NOT TOLVANE_WINDOWS)
    return()
  endif()
  execute_process(
    COMMAND ${TOLVANE_SYSTEM_PYTHON} -B ${PROJECT_SOURCE_DIR}/cmake/WindowsHeaderUsers.py ${PROJECT_SOURCE_DIR}
            converter graphics plugin testhost errorreport runtime platform bench tools
    OUTPUT_VARIABLE _users OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" _users "${_users}")
  tolvane_own_targets(_targets)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_own ${_target} PRECOMPILE_HEADERS)
    get_target_property(_reused ${_target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(_options ${_target} COMPILE_OPTIONS)
    if(NOT _type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$"
       OR _own OR _reused OR _target STREQUAL "tolvane_windows_pch")
      continue()
    endif()
    set(_plain ON)
    foreach(_option IN LISTS _options)
      if(NOT _option MATCHES "^(-Wall|-Wextra|-Werror|-fno-omit-frame-pointer|_options-NOTFOUND)$")
        set(_plain OFF)
      endif()
    endforeach()
    if(NOT _plain)
      continue()
    endif()
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_source_dir ${_target} SOURCE_DIR)
    set(_served)
    set(_skipped)
    foreach(_source IN LISTS _sources)
      if(_source MATCHES "^\\$<" OR NOT _source MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_source_dir} NORMALIZE OUTPUT_VARIABLE _path)
      get_source_file_property(_source_options ${_path} TARGET_DIRECTORY ${_target} COMPILE_OPTIONS)
      if(_path IN_LIST _users AND NOT _source_options)
        list(APPEND _served ${_path})
      else()
        list(APPEND _skipped ${_path})
      endif()
    endforeach()
    if(_served)
      target_precompile_headers(${_target} REUSE_FROM tolvane_windows_pch)
      if(_skipped)
        set_source_files_properties(${_skipped} TARGET_DIRECTORY ${_target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endif()
  endforeach()
endfunction()

# tolvane_link_runtime()
# Links the runtime's link object (global operator new and delete through the
# memory-manager table, and the throw wrapper with -Wl,--wrap=__cxa_throw and
# -Wl,--wrap=__cxa_free_exception)
# into every Windows program and library of the tree. Called once at the end
# of the top-level CMakeLists, so new targets need nothing of their own; a
# target with the property TOLVANE_FOREIGN_RUNTIME stands for a third party's
# module and keeps its C++ runtime as g++ alone builds it.
function(tolvane_link_runtime)
  if(NOT TOLVANE_WINDOWS)
    return()
  endif()
  tolvane_own_targets(_targets)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      target_link_libraries(${_target} PRIVATE tolvane_runtime_link)
    endif()
  endforeach()
endfunction()

# tolvane_own_targets(<variable>)
# Sets <variable> to the targets of every directory of the tree but those
# with the property TOLVANE_FOREIGN_RUNTIME, which stand for a third party's
# module.
function(tolvane_own_targets variable)
  set(_own)
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_foreign ${_target} TOLVANE_FOREIGN_RUNTIME)
      if(NOT _foreign)
        list(APPEND _own ${_target})
      endif()
    endforeach()
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
  endwhile()
  set(${variable} ${_own} PARENT_SCOPE)
endfunction()

# How test programs compile their sources, set up after the project-wide
# compile options (the precompiled header must share them). The code under
# test keeps the tree's options; the test sources compile for a quick build:
# - GoogleTest's header is precompiled once per tree for every test program.
# - In the Windows trees test sources take -Og (a quarter less compile time
#   than -O2; the libraries and deliverables they test stay at -O2). In the
#   native tree they leave out UBSan's null and alignment checks, which double
#   the compile time of a test source at -O0: a null dereference there still
#   stops the test as a fault under ASan, and the platform-free libraries
#   keep every check.
# - A program compiles all its sources as one unit (a unity build), so that
#   the templates of GoogleTest's assertions are made once a program rather
#   than once a source. Its fixtures sit in anonymous namespaces of files that
#   the unit includes, which GCC's -Wsubobject-linkage takes for headers: it
#   is left out. A helper's name must therefore be unique in its program.
#   Programs with library data (tolvane_eldata) compile one by one: their
#   units are named after their sources.
# - With the precompiled header, GCC 12 at -O2 reports out-of-bounds accesses
#   in the inlined copies of std::basic_string that test sources make (the
#   known false positives of its -Warray-bounds family); compiled without it
#   the same sources are clean. Test programs leave these warnings out; the
#   libraries and deliverables keep them.
if(TOLVANE_WINDOWS)
  set(TOLVANE_TEST_SOURCE_OPTIONS -Og)
else()
  set(TOLVANE_TEST_SOURCE_OPTIONS -fno-sanitize=null,alignment)
endif()
add_library(tolvane_gtest_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/GTestPch.cpp)
target_link_libraries(tolvane_gtest_pch PRIVATE GTest::gtest)
target_compile_options(tolvane_gtest_pch PRIVATE ${TOLVANE_TEST_SOURCE_OPTIONS})
target_precompile_headers(tolvane_gtest_pch PRIVATE <gtest/gtest.h>)

# The precompiled Windows header (tolvane_precompile_windows_header), made
# with the tree's own options.
if(TOLVANE_WINDOWS)
  add_library(tolvane_windows_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/WindowsPch.cpp)
  target_precompile_headers(tolvane_windows_pch PRIVATE <windows.h> <algorithm> <array> <atomic> <cstdint>
                            <cstdio> <cstring> <functional> <map> <memory> <mutex> <optional> <span>
                            <string> <string_view> <vector>)
endif()

# The helpers that test programs of every folder share (tools/lib, beside the
# checks' own): TestWaits.h, their waits for the programs they start.
set(TOLVANE_TEST_HELPERS_DIR ${PROJECT_SOURCE_DIR}/tools/lib)

# tolvane_compile_test_sources(<target>)
# Compiles a test program's sources as described above, with the shared
# test helpers on its include path.
function(tolvane_compile_test_sources target)
  target_precompile_headers(${target} REUSE_FROM tolvane_gtest_pch)
  target_include_directories(${target} PRIVATE ${TOLVANE_TEST_HELPERS_DIR})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(${target} PRIVATE ${TOLVANE_TEST_SOURCE_OPTIONS} -Wno-subobject-linkage -Wno-array-bounds
                                           -Wno-stringop-overread -Wno-stringop-overflow -Wno-restrict)
endfunction()
