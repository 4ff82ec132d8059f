# The exception manager: skipped notifications, same-exception rules and the
# memory-region cache over recorded layouts, and the processing of one
# exception with a recording door, in every tree.
set(_em ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(manager_exception_manager_tests
  SOURCES ${_em}/EExceptionManagerTest.cpp ${_em}/EExceptionProcessingTest.cpp
  LIBS tolvane_manager_core)

# The manager in a real process under Wine, the facility's units started as
# a program starts them.
if(TOLVANE_WINDOWS)
  tolvane_add_test(manager_exception_manager_win_tests
    SOURCES ${_em}/EExceptionManagerWinTest.cpp
    LIBS tolvane_manager_core)
endif()

# The framework adapter: its window hooks and the application's
# ShowException with the manager and a box closer in a real process.
if(TOLVANE_WINDOWS)
  tolvane_add_test(manager_app_vcl_win_tests
    SOURCES ${_em}/EAppVCLWinTest.cpp
    LIBS tolvane_exception_hooks)
endif()

# A processing that fails on purpose, seen through Wine's debug channels.
if(TOLVANE_WINDOWS)
  add_executable(exception_processing_probe ${_em}/ExceptionProcessingProbe.cpp)
  target_link_libraries(exception_processing_probe PRIVATE tolvane_manager_core)
  target_link_options(exception_processing_probe PRIVATE -mconsole)
  if(TOLVANE_SYSTEM_PYTHON AND TOLVANE_RUN_TESTS)
    add_test(NAME manager_exception_processing_debug_output
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_em}/check_processing_debug_output.py
                     ${TOLVANE_WINE} $<TARGET_FILE:exception_processing_probe>)
    tolvane_test_timeout(120 manager_exception_processing_debug_output)
  endif()
endif()
