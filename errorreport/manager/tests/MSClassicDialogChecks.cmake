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
