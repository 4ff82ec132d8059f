# The detailed report dialog: its pages, columns, placement and call-stack
# rows natively and in every tree; on Windows its page templates as wrestool
# and a python template parser read them.
set(_dd ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_ddm ${_dd} DIRECTORY)

target_sources(tolvane_manager_core PRIVATE ${_ddm}/core/EDialogEmberLogDetailedLayout.cpp)
tolvane_add_test(manager_detailed_dialog_layout_tests
  SOURCES ${_dd}/EDialogEmberLogDetailedLayoutTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_WINDOWS)
  # Every program that shows the dialogs carries the page templates.
  target_sources(tolvane_manager_resources PRIVATE ${_ddm}/win/EDialogWinAPIEmberLogDetailed.rc)
  set_source_files_properties(${_ddm}/win/EDialogWinAPIEmberLogDetailed.rc PROPERTIES OBJECT_DEPENDS
    "${_ddm}/win/res/EL_TAB_GENERAL.dlg;${_ddm}/win/res/EL_TAB_CALLSTACK.dlg;${_ddm}/win/res/EL_TAB_MODULESLIST.dlg;${_ddm}/win/res/EL_TAB_PROCESSESLIST.dlg;${_ddm}/win/res/EL_TAB_ASSEMBLER.dlg;${_ddm}/win/res/EL_TAB_CPU.dlg")
  target_sources(tolvane_manager_core PRIVATE ${_ddm}/win/EDialogRTFWin.cpp)
  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME detailed_dialog_pages_by_wrestool
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_dd}/check_dialog_resources.py
                     --pages-exe $<TARGET_FILE:msclassic-dialog-probe>)
  endif()
endif()
