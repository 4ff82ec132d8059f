# The detailed report dialog: its pages, columns, placement and call-stack
# rows natively and in every tree; on Windows its page templates as wrestool
# and a python template parser read them, and under Wine and Xvfb the window
# driven from outside (xdotool, reg).
set(_dd ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_ddm ${_dd} DIRECTORY)

target_sources(tolvane_manager_core PRIVATE ${_ddm}/core/EDialogEmberLogDetailedLayout.cpp)
tolvane_add_test(manager_detailed_dialog_layout_tests
  SOURCES ${_dd}/EDialogEmberLogDetailedLayoutTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_WINDOWS)
  # Every program that shows the dialogs carries the page templates.
  target_sources(tolvane_manager_resources PRIVATE ${_ddm}/win/EDialogWinAPIEmberLogDetailed.rc)
  set(_ddpages)
  foreach(_page GENERAL CALLSTACK MODULESLIST PROCESSESLIST ASSEMBLER CPU)
    list(APPEND _ddpages ${_ddm}/win/res/EL_TAB_${_page}.dlg)
  endforeach()
  set_source_files_properties(${_ddm}/win/EDialogWinAPIEmberLogDetailed.rc PROPERTIES OBJECT_DEPENDS "${_ddpages}")
  target_sources(tolvane_manager_core PRIVATE ${_ddm}/win/EDialogRTFWin.cpp
                                               ${_ddm}/win/EDialogWinAPIEmberLogDetailed.cpp)

  tolvane_add_test(manager_detailed_dialog_richtext_tests
    SOURCES ${_dd}/EDialogRTFWinTest.cpp
    LIBS tolvane_manager_core)

  # The dialog for a test exception, worked from outside.
  add_executable(detailed-dialog-probe ${_dd}/DetailedDialogProbe.cpp)
  target_link_libraries(detailed-dialog-probe PRIVATE tolvane_manager_core tolvane_manager_resources)
  target_link_options(detailed-dialog-probe PRIVATE -mconsole -municode)

  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME detailed_dialog_pages_by_wrestool
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_dd}/check_dialog_resources.py
                     --pages-exe $<TARGET_FILE:detailed-dialog-probe>)
    if(TOLVANE_RUN_TESTS)
      # Alone: it clicks into its window on the screen and writes the
      # settings of the Wine prefix.
      add_test(NAME detailed_dialog_under_x
               COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_dd}/check_detailed_dialog.py
                       --wine ${TOLVANE_WINE} --probe $<TARGET_FILE:detailed-dialog-probe>)
      set_tests_properties(detailed_dialog_under_x PROPERTIES RUN_SERIAL TRUE)
      tolvane_test_timeout(600 detailed_dialog_under_x)
    endif()
  endif()
endif()
