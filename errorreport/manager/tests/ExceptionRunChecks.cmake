# One caught exception through the whole facility under Wine and Xvfb: the
# exception manager's Handle, the dialog chain with the registered dialogs,
# the report run, the log file and the mail-client recorder, the windows
# worked from outside with xdotool; a second fault while its dialog is up.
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

  # A second fault while a report dialog is up, raised from code the
  # dialog's loop dispatches: a throw, an access violation and a timer that
  # faults on every tick each get their report; the same from the
  # send-progress window's pump while the first report goes to a recorder
  # registered as the mail client.
  add_executable(nested-fault-probe ${_x}/NestedFaultProbe.cpp)
  target_link_libraries(nested-fault-probe PRIVATE tolvane_exception_hooks tolvane_manager_resources)
  target_link_options(nested-fault-probe PRIVATE -mconsole)
  if(TOLVANE_SYSTEM_PYTHON AND TOLVANE_RUN_TESTS)
    get_filename_component(_nf_prefix ${CMAKE_CXX_COMPILER} NAME)
    string(REGEX REPLACE "g\\+\\+.*$" "" _nf_prefix ${_nf_prefix})
    add_test(NAME manager_nested_fault_reported
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_x}/check_nested_fault.py --wine ${TOLVANE_WINE}
                     --probe $<TARGET_FILE:nested-fault-probe>
                     --recorder $<TARGET_FILE:mail_client_recorder>
                     --addr2line ${_nf_prefix}addr2line --objdump ${CMAKE_OBJDUMP})
    tolvane_test_timeout(600 manager_nested_fault_reported)
  endif()
endif()
