# The dialog base: its sources, its unit tests over a recording stand-in for
# the system in every tree, and on Windows (run under Wine) the run folder,
# the GUID, the screen's DPI and the owner-window test against the real
# system.
set(_t ${CMAKE_CURRENT_LIST_DIR})

target_sources(tolvane_manager_core PRIVATE ${_t}/../core/EDialog.cpp)
if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_core PRIVATE ${_t}/../win/EDialogWin.cpp)
  target_link_libraries(tolvane_manager_core PUBLIC tolvane_environment ole32 oleaut32)
else()
  target_sources(tolvane_manager_core PRIVATE ${_t}/../core/EDialogSystemStd.cpp)
endif()

tolvane_add_test(manager_dialog_base_tests
  SOURCES ${_t}/EDialogTest.cpp ${_t}/EDialogRunTest.cpp
  LIBS tolvane_manager_core)
if(TOLVANE_WINDOWS)
  target_sources(manager_dialog_base_tests PRIVATE ${_t}/EDialogWinTest.cpp)
endif()
