# The instruction-length decoders of the low-level services (ELowLevel):
# platform-free, built in every preset, tested natively and in the Windows
# trees; the foundation library takes them in.
set(_ll ${CMAKE_CURRENT_LIST_DIR})
add_library(ELowLevelCode STATIC ${_ll}/core/ELowLevelInstructionLength.cpp)
target_include_directories(ELowLevelCode PUBLIC ${_ll}/core)

tolvane_add_test(elowlevel_code_tests
  SOURCES ${_ll}/tests/ELowLevelInstructionLengthTest.cpp
  LIBS ELowLevelCode)

if(TOLVANE_NATIVE)
  # Bounded fuzzing of both decoders under the sanitizers.
  tolvane_add_test(elowlevel_code_fuzz
    SOURCES ${_ll}/tests/ELowLevelInstructionLengthFuzz.cpp
    LIBS ELowLevelCode)

  # Length oracle: a corpus assembled by `as`, boundaries from objdump and
  # capstone (Debian's python3-capstone, run by the system's python3).
  add_executable(elowlevel_length_dump ${_ll}/tests/InstructionLengthDump.cpp)
  target_link_libraries(elowlevel_length_dump PRIVATE ELowLevelCode)
  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME elowlevel_length_oracle
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_ll}/tests/length_oracle.py
                     $<TARGET_FILE:elowlevel_length_dump> ${CMAKE_CURRENT_BINARY_DIR}/length_oracle)
    set_tests_properties(elowlevel_length_oracle PROPERTIES TIMEOUT 300)
  endif()
endif()
