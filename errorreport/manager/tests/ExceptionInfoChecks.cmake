# The exception information object: unit tests in every tree, and the bug
# identifiers of a dump tool checked against python's CRC-16 (natively, and
# in the Windows trees through the tree's Wine loader).
set(_x ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(manager_exception_info_tests
  SOURCES ${_x}/EExceptionTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_NATIVE)
  tolvane_add_test(manager_exception_info_fuzz
    SOURCES ${_x}/EExceptionFuzz.cpp
    LIBS tolvane_manager_core)
endif()

if(TOLVANE_WINDOWS)
  tolvane_add_test(manager_exception_info_win_tests
    SOURCES ${_x}/EExceptionWinTest.cpp
    LIBS tolvane_manager_core)
endif()

add_executable(exception_bugid_dump ${_x}/ExceptionBugIDDump.cpp)
target_link_libraries(exception_bugid_dump PRIVATE tolvane_manager_core)
if(TOLVANE_WINDOWS)
  target_link_options(exception_bugid_dump PRIVATE -mconsole)
endif()
find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TOLVANE_SYSTEM_PYTHON AND TOLVANE_RUN_TESTS)
  if(TOLVANE_WINDOWS)
    add_test(NAME manager_exception_bug_ids
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_x}/check_bug_ids.py --windows
                     $<TARGET_FILE:exception_bugid_dump> ${TOLVANE_WINE})
  else()
    add_test(NAME manager_exception_bug_ids
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_x}/check_bug_ids.py $<TARGET_FILE:exception_bugid_dump>)
  endif()
  tolvane_test_timeout(300 manager_exception_bug_ids)
endif()
