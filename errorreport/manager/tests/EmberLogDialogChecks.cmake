# The standard report dialog: its arithmetic natively and in every tree; its
# template in the resources of the Windows programs (checked by wrestool and
# a python template parser) and the window driven from outside under Wine.
set(_s ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_m ${_s} DIRECTORY)

target_sources(tolvane_manager_core PRIVATE ${_m}/core/EDialogEmberLogLayout.cpp)

tolvane_add_test(manager_emberlog_layout_tests
  SOURCES ${_s}/EDialogEmberLogLayoutTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_resources PRIVATE ${_m}/win/EDialogWinAPIEmberLog.rc)
  set_source_files_properties(${_m}/win/EDialogWinAPIEmberLog.rc PROPERTIES OBJECT_DEPENDS
    "${_m}/win/res/EL_DIALOG.dlg")
  target_sources(tolvane_manager_core PRIVATE ${_m}/win/EDialogWinAPIEmberLog.cpp)

  # The dialog for a test exception, worked from outside.
  add_executable(emberlog-dialog-probe ${_s}/EmberLogDialogProbe.cpp)
  target_link_libraries(emberlog-dialog-probe PRIVATE tolvane_manager_core tolvane_manager_resources)
  target_link_options(emberlog-dialog-probe PRIVATE -mconsole -municode)

  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME emberlog_dialog_resources_by_wrestool
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_s}/check_dialog_resources.py
                     --emberlog-exe $<TARGET_FILE:emberlog-dialog-probe>)
    if(TOLVANE_RUN_TESTS)
      # Alone: it clicks into its window on the screen and reads the clipboard.
      add_test(NAME emberlog_dialog_under_x
               COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_s}/check_emberlog_dialog.py
                       --wine ${TOLVANE_WINE} --probe $<TARGET_FILE:emberlog-dialog-probe>)
      set_tests_properties(emberlog_dialog_under_x PROPERTIES RUN_SERIAL TRUE)
      tolvane_test_timeout(600 emberlog_dialog_under_x)
    endif()
  endif()
endif()
