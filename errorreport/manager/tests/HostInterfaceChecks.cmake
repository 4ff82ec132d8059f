# The export GetEmberLog and the manager's interfaces: a program with the
# facility's units and the export, and a probe library that finds the export
# by name as a plug-in does. objdump checks the export of the test program
# and of the deliverables in both Windows builds: by name at ordinal 1,
# undecorated, and in the 32-bit build removing its one argument.
set(_hi ${CMAKE_CURRENT_LIST_DIR})

if(TOLVANE_WINDOWS)
  add_library(host_interface_probe SHARED ${_hi}/HostInterfaceProbe.cpp)
  set_target_properties(host_interface_probe PROPERTIES PREFIX "")
  target_include_directories(host_interface_probe PRIVATE ${PROJECT_SOURCE_DIR}/errorreport/manager/core)

  tolvane_add_test(manager_host_interface_win_tests
    SOURCES ${_hi}/EHostInterfaceWinTest.cpp
    LIBS tolvane_manager_core)
  tolvane_export_ember_log(manager_host_interface_win_tests)
  add_dependencies(manager_host_interface_win_tests host_interface_probe)
  # The probe sits next to the program that loads it.
  set_target_properties(host_interface_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_target_properties(manager_host_interface_win_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(TOLVANE_SYSTEM_PYTHON)
    foreach(_target manager_host_interface_win_tests Midlark)
      if(TARGET ${_target})
        add_test(NAME manager_ember_log_export_${_target}
                 COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_hi}/check_ember_log_export.py ${CMAKE_OBJDUMP}
                         $<TARGET_FILE:${_target}>)
      endif()
    endforeach()
  endif()
endif()

# The bootstrap in a program without a data block (not started), its
# debug-help library from the user's registry, its leak options and the
# manager's mode.
if(TOLVANE_WINDOWS)
  tolvane_add_test(manager_bootstrap_win_tests
    SOURCES ${_hi}/ExceptionLog7BootstrapWinTest.cpp
    LIBS tolvane_exception_hooks)
  # Any library serves as the planted debug-help library: the probe's.
  add_dependencies(manager_bootstrap_win_tests host_interface_probe)
endif()

# The bootstrap of a program with its data block and options: started,
# hooks in, reporting on, and the manager offered to a loaded module.
if(TOLVANE_WINDOWS)
  tolvane_add_test(manager_bootstrap_started_win_tests
    SOURCES ${_hi}/ExceptionLog7BootstrapStartedWinTest.cpp
    LIBS tolvane_exception_hooks)
  tolvane_export_ember_log(manager_bootstrap_started_win_tests)
  add_dependencies(manager_bootstrap_started_win_tests host_interface_probe)
  tolvane_eldata(manager_bootstrap_started_win_tests OPTIONS ${_hi}/ExceptionLog7BootstrapStarted.eloptions)
endif()
