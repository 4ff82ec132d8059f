# The tree list view of the detailed dialog and the send-progress windows:
# rows, folding, work areas and the owner bookkeeping natively and in every
# tree; under Wine the real list view (item counts, caption colours by
# pixel), the send window as X sees it (xdotool, xwininfo) and the
# resources as wrestool and a python template parser read them.
set(_s ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_m ${_s} DIRECTORY)

target_sources(tolvane_manager_core PRIVATE
  ${_m}/core/EMonitors.cpp
  ${_m}/core/EListView.cpp
  ${_m}/core/EDialogSend.cpp)

tolvane_add_test(manager_send_progress_core_tests
  SOURCES ${_s}/EMonitorsTest.cpp ${_s}/EListViewTest.cpp ${_s}/EDialogSendTest.cpp
  LIBS tolvane_manager_core)
target_include_directories(manager_send_progress_core_tests PRIVATE ${PROJECT_SOURCE_DIR}/errorreport/environment/tests)

find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TOLVANE_SYSTEM_PYTHON)
  # The committed pictures and template are what the tool makes.
  add_test(NAME dialog_resources_made_by_tool
           COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_s}/check_dialog_resources.py --tool
                   ${PROJECT_SOURCE_DIR}/tools/make_dialog_resources.py ${_m}/win/res
                   ${CMAKE_CURRENT_BINARY_DIR}/dialog_resources_made)
endif()

if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_core PRIVATE
    ${_m}/win/EMonitorsWin.cpp
    ${_m}/win/EListViewWin.cpp
    ${_m}/win/EDialogSendWinAPI.cpp)
  target_link_libraries(tolvane_manager_core PUBLIC tolvane_environment comctl32 gdi32 user32)

  # The pictures and the dialog template, linked into every program that
  # shows the list view or the send window.
  set(_res ${_m}/win/res)
  add_library(tolvane_manager_resources OBJECT ${_m}/win/EListView.rc ${_m}/win/EDialogSendWinAPI.rc)
  target_include_directories(tolvane_manager_resources PRIVATE ${_m}/win)
  set_source_files_properties(${_m}/win/EListView.rc PROPERTIES OBJECT_DEPENDS
    "${_res}/EL_DLL.bmp;${_res}/EL_BPL.bmp;${_res}/EL_VCL.bmp;${_res}/EL_PAS.bmp;${_res}/EL_PLUS.bmp;${_res}/EL_MINUS.bmp")
  set_source_files_properties(${_m}/win/EDialogSendWinAPI.rc PROPERTIES OBJECT_DEPENDS
    "${_res}/EL_SERVER.dlg;${_res}/EL_SEND.bmp")

  tolvane_add_test(manager_listview_win_tests
    SOURCES ${_s}/EListViewWinTest.cpp
    LIBS tolvane_manager_core tolvane_manager_resources)

  add_executable(send-dialog-probe ${_s}/SendDialogProbe.cpp)
  target_link_libraries(send-dialog-probe PRIVATE tolvane_manager_core tolvane_manager_resources)
  target_link_options(send-dialog-probe PRIVATE -mconsole -municode)

  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME send_dialog_resources_by_wrestool
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_s}/check_dialog_resources.py --exe $<TARGET_FILE:send-dialog-probe>)
    if(TOLVANE_RUN_TESTS)
      # Alone: it looks for its window on the screen and gives it the keyboard.
      add_test(NAME send_dialog_window_under_x
               COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_s}/check_send_dialog.py
                       --wine ${TOLVANE_WINE} --probe $<TARGET_FILE:send-dialog-probe>)
      set_tests_properties(send_dialog_window_under_x PROPERTIES RUN_SERIAL TRUE)
      tolvane_test_timeout(300 send_dialog_window_under_x)
    endif()
  endif()
endif()
