# The dialog base: its sources, its unit tests over a recording stand-in for
# the system in every tree, and on Windows (run under Wine) the run folder,
# the GUID, the screen's DPI and the owner-window test against the real
# system.
set(_t ${CMAKE_CURRENT_LIST_DIR})

target_sources(tolvane_manager_core PRIVATE ${_t}/../core/EDialog.cpp)
if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_core PRIVATE ${_t}/../win/EDialogWin.cpp)
  target_link_libraries(tolvane_manager_core PUBLIC tolvane_environment ole32 oleaut32)
else()
  target_sources(tolvane_manager_core PRIVATE ${_t}/../core/EDialogSystemStd.cpp)
endif()

tolvane_add_test(manager_dialog_base_tests
  SOURCES ${_t}/EDialogTest.cpp ${_t}/EDialogRunTest.cpp
  LIBS tolvane_manager_core)
target_include_directories(manager_dialog_base_tests PRIVATE ${_t}/../../environment/tests)
if(TOLVANE_WINDOWS)
  target_sources(manager_dialog_base_tests PRIVATE ${_t}/EDialogWinTest.cpp)
endif()

# Under Wine: the whole report run of one exception in a prefix of its own,
# checked from outside (log, package, minidump, mail client, clipboard,
# Documents, restart and exit codes).
if(TOLVANE_WINDOWS)
  add_executable(report_run_tool ${_t}/ReportRunTool.cpp)
  target_link_libraries(report_run_tool PRIVATE tolvane_manager_core)
  target_include_directories(report_run_tool PRIVATE ${_t}/../../environment/tests)
  target_link_options(report_run_tool PRIVATE -mconsole)
  if(TOLVANE_RUN_TESTS)
    find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
    add_test(NAME manager_report_run
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_t}/check_report_run.py ${TOLVANE_WINE}
                     $<TARGET_FILE:report_run_tool> $<TARGET_FILE:mail_client_recorder>)
    tolvane_test_timeout(900 manager_report_run)
  endif()
endif()
