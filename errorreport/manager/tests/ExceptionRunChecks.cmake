# One caught exception through the whole facility under Wine and Xvfb: the
# exception manager's Handle, the dialog chain with the registered dialogs,
# the report run, the log file and the mail-client recorder, the windows
# worked from outside with xdotool.
set(_x ${CMAKE_CURRENT_LIST_DIR})

if(TOLVANE_WINDOWS)
  add_executable(exception-run-probe ${_x}/ExceptionRunProbe.cpp)
  target_link_libraries(exception-run-probe PRIVATE tolvane_manager_core tolvane_manager_resources)
  target_link_options(exception-run-probe PRIVATE -mconsole)

  if(TOLVANE_SYSTEM_PYTHON AND TOLVANE_RUN_TESTS)
    # Alone: it clicks and types into its windows on the screen.
    add_test(NAME manager_exception_run_under_x
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_x}/check_exception_run.py --wine ${TOLVANE_WINE}
                     --probe $<TARGET_FILE:exception-run-probe> --recorder $<TARGET_FILE:mail_client_recorder>)
    set_tests_properties(manager_exception_run_under_x PROPERTIES RUN_SERIAL TRUE)
    tolvane_test_timeout(900 manager_exception_run_under_x)
  endif()
endif()
