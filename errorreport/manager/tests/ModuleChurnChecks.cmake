# The facility's locks and its stop after module churn under Wine: a probe
# with the whole facility in either release, run in a process of its own
# for each case by a Windows-side test with a bounded wait.
set(_mc ${CMAKE_CURRENT_LIST_DIR})
if(TOLVANE_WINDOWS)
  # Also loaded by the test host's release tests.
  add_library(loading_library SHARED ${_mc}/LoadingLibrary.cpp)
  set_target_properties(loading_library PROPERTIES PREFIX "")
endif()
if(TOLVANE_WINDOWS AND TOLVANE_RUN_TESTS)
  add_executable(module_churn_probe ${_mc}/ModuleChurnProbe.cpp)
  target_link_libraries(module_churn_probe PRIVATE tolvane_manager_core tolvane_environment)
  target_link_options(module_churn_probe PRIVATE -mconsole -municode)
  target_compile_options(module_churn_probe PRIVATE -fno-omit-frame-pointer)
  tolvane_eldata(module_churn_probe OPTIONS ${PROJECT_SOURCE_DIR}/converter/win/Midlark.eloptions)
  tolvane_add_test(manager_module_churn_win_tests
    SOURCES ${_mc}/ModuleChurnWinTest.cpp
    LIBS tolvane_manager_core)
  target_include_directories(manager_module_churn_win_tests PRIVATE ${PROJECT_SOURCE_DIR}/errorreport/foundation/tests)
  target_compile_definitions(manager_module_churn_win_tests PRIVATE
    MODULE_CHURN_PROBE="$<TARGET_FILE:module_churn_probe>"
    ELDATA_FIXTURE_DLL="$<TARGET_FILE:eldata_fixture>" ELDATA_APPENDED_DLL="$<TARGET_FILE:eldata_fixture_appended>"
    MODULES_FIXTURE_DLL="$<TARGET_FILE:modules_fixture>" LOADING_LIBRARY_DLL="$<TARGET_FILE:loading_library>")
  add_dependencies(manager_module_churn_win_tests module_churn_probe loading_library eldata_fixture
                   eldata_fixture_appended modules_fixture)
endif()
