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
