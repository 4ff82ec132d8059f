# Tests of the code hooks (EHook): the patch planner and the import walk are
# platform-free and tested in every preset (fuzzed natively); the hooks
# themselves in a real process under Wine.
set(_hk ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(ehook_core_tests
  SOURCES ${_hk}/tests/EHookPlanTest.cpp ${_hk}/tests/EHookImportsTest.cpp
  LIBS errorreport_foundation_core)
