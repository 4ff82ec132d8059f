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
