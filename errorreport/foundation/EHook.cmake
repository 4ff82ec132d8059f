# Tests of the code hooks (EHook): the patch planner and the import walk are
# platform-free and tested in every preset (fuzzed natively); the hooks
# themselves in a real process under Wine.
set(_hk ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(ehook_core_tests
  SOURCES ${_hk}/tests/EHookPlanTest.cpp ${_hk}/tests/EHookImportsTest.cpp
  LIBS errorreport_foundation_core)

if(TOLVANE_WINDOWS)
  # A library importing a routine of another, for the import-slot hooks.
  add_library(ehook_exporter SHARED ${_hk}/tests/EHookExporter.cpp)
  set_target_properties(ehook_exporter PROPERTIES PREFIX "")
  add_library(ehook_importer SHARED ${_hk}/tests/EHookImporter.cpp)
  set_target_properties(ehook_importer PROPERTIES PREFIX "")
  target_link_libraries(ehook_importer PRIVATE ehook_exporter)

  # The hooks in a real process.
  tolvane_add_test(ehook_win_tests
    SOURCES ${_hk}/tests/EHookWinTest.cpp
    LIBS errorreport_foundation_win)
  target_compile_definitions(ehook_win_tests PRIVATE EHOOK_IMPORTER_DLL=L"$<TARGET_FILE:ehook_importer>")
  add_dependencies(ehook_win_tests ehook_importer ehook_exporter)
endif()

if(TOLVANE_NATIVE)
  # Bounded fuzzing of the planner and the import walk under the sanitizers.
  tolvane_add_test(ehook_fuzz
    SOURCES ${_hk}/tests/EHookFuzz.cpp
    LIBS errorreport_foundation_core)
endif()
