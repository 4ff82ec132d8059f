# The classic error dialog: its layout, restart box and address check
# natively and in every tree; its template in the resources of the Windows
# programs (checked by wrestool and a python template parser).
set(_s ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_m ${_s} DIRECTORY)

target_sources(tolvane_manager_core PRIVATE ${_m}/core/EDialogMSClassicLayout.cpp)

tolvane_add_test(manager_msclassic_layout_tests
  SOURCES ${_s}/EDialogMSClassicLayoutTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_resources PRIVATE ${_m}/win/EDialogWinAPIMSClassic.rc)
  set_source_files_properties(${_m}/win/EDialogWinAPIMSClassic.rc PROPERTIES OBJECT_DEPENDS
    "${_m}/win/res/EL_MS_DIALOG.dlg")
endif()

if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_core PRIVATE ${_m}/win/EDialogWinAPIMSClassic.cpp)

  # The dialog for a test exception, worked from outside.
  add_executable(msclassic-dialog-probe ${_s}/MSClassicDialogProbe.cpp)
  target_link_libraries(msclassic-dialog-probe PRIVATE tolvane_manager_core tolvane_manager_resources)
  target_link_options(msclassic-dialog-probe PRIVATE -mconsole -municode)

  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME msclassic_dialog_resources_by_wrestool
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_s}/check_dialog_resources.py
                     --classic-exe $<TARGET_FILE:msclassic-dialog-probe>)
    if(TOLVANE_RUN_TESTS)
      # Alone: it clicks and types into its window on the screen.
      add_test(NAME msclassic_dialog_under_x
               COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_s}/check_msclassic_dialog.py
                       --wine ${TOLVANE_WINE} --probe $<TARGET_FILE:msclassic-dialog-probe>)
      set_tests_properties(msclassic_dialog_under_x PROPERTIES RUN_SERIAL TRUE)
      tolvane_test_timeout(600 msclassic_dialog_under_x)
    endif()
  endif()
endif()
