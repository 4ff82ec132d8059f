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

  # The fixture's import slot as objdump reads the import table.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ehook_fixture_imports
           COMMAND ${Python3_EXECUTABLE} ${_hk}/tests/check_ehook_imports.py ${CMAKE_OBJDUMP}
                   $<TARGET_FILE:ehook_importer> $<TARGET_FILE:ehook_exporter>)
  tolvane_test_timeout(60 ehook_fixture_imports)
endif()

if(TOLVANE_NATIVE)
  # Bounded fuzzing of the planner and the import walk under the sanitizers.
  tolvane_add_test(ehook_fuzz
    SOURCES ${_hk}/tests/EHookFuzz.cpp
    LIBS errorreport_foundation_core)
endif()

if(TOLVANE_NATIVE)
  # Random entries assembled by `as`, their trampolines disassembled by
  # objdump: the same instructions reaching the same targets.
  add_executable(ehook_plan_dump ${_hk}/tests/EHookPlanDump.cpp)
  target_link_libraries(ehook_plan_dump PRIVATE errorreport_foundation_core)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ehook_plan_oracle
           COMMAND ${Python3_EXECUTABLE} ${_hk}/tests/ehook_plan_oracle.py $<TARGET_FILE:ehook_plan_dump>
                   ${CMAKE_CURRENT_BINARY_DIR}/ehook_plan_oracle)
  tolvane_test_timeout(300 ehook_plan_oracle)
endif()
