# The dialog-template windows: their window arithmetic natively and in every
# tree; on Windows the base window and the steps-to-reproduce window, the
# "EL_REQUEST" template as wrestool and a python template parser read it,
# and under Wine and Xvfb the windows driven from outside (xdotool, xclip).
set(_w ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_wm ${_w} DIRECTORY)

target_sources(tolvane_manager_core PRIVATE ${_wm}/core/EDialogWinAPILayout.cpp)
tolvane_add_test(manager_dialog_winapi_core_tests
  SOURCES ${_w}/EDialogWinAPILayoutTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_core PRIVATE
    ${_wm}/win/EDialogWinAPI.cpp
    ${_wm}/win/EDialogWinAPIStepsToReproduce.cpp)
endif()

if(TOLVANE_WINDOWS)
  # Every program that shows the dialogs carries the template.
  target_sources(tolvane_manager_resources PRIVATE ${_wm}/win/EDialogWinAPIStepsToReproduce.rc)
  set_source_files_properties(${_wm}/win/EDialogWinAPIStepsToReproduce.rc PROPERTIES OBJECT_DEPENDS
    "${_wm}/win/res/EL_REQUEST.dlg")

  add_executable(dialog-winapi-probe ${_w}/DialogWinAPIProbe.cpp)
  target_link_libraries(dialog-winapi-probe PRIVATE tolvane_manager_core tolvane_manager_resources)
  target_link_options(dialog-winapi-probe PRIVATE -mconsole -municode)

  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME dialog_winapi_resources_by_wrestool
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_w}/check_dialog_resources.py --exe $<TARGET_FILE:dialog-winapi-probe>)
    if(TOLVANE_RUN_TESTS)
      # Alone: it gives its windows the keyboard and reads the clipboard.
      add_test(NAME dialog_winapi_windows_under_x
               COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_w}/check_dialog_winapi.py
                       --wine ${TOLVANE_WINE} --probe $<TARGET_FILE:dialog-winapi-probe>)
      set_tests_properties(dialog_winapi_windows_under_x PROPERTIES RUN_SERIAL TRUE)
      tolvane_test_timeout(600 dialog_winapi_windows_under_x)
    endif()
  endif()
endif()

if(TOLVANE_WINDOWS)
  tolvane_add_test(manager_dialog_winapi_win_tests
    SOURCES ${_w}/EDialogWinAPITest.cpp
    LIBS tolvane_manager_core tolvane_manager_resources)
endif()
