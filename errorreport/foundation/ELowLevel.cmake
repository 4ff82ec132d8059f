# Tests of the low-level services (ELowLevel) and the raw stack tracers
# (EStackTracing). Their platform-free rules (instruction lengths, memory and
# code readers, call-site recognisers, tracers over synthetic stacks in both
# slot widths) are part of errorreport_foundation_core and tested in every
# preset; the Windows binding is tested in the win64 tree under Wine.
set(_ll ${CMAKE_CURRENT_LIST_DIR})

# The instruction-length decoders were a library of their own; readers of
# code link the foundation's core for them now.
add_library(ELowLevelCode ALIAS errorreport_foundation_core)

# The 64-bit walk's synthetic process lies above 4 GB: its test is built
# where pointers have 64 bits (natively and in the 64-bit tree).
set(_ll_wide_tests)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_ll_wide_tests ${_ll}/tests/EStackTracingUnwindTest.cpp)
endif()
tolvane_add_test(elowlevel_core_tests
  SOURCES
    ${_ll}/tests/ELowLevelInstructionLengthTest.cpp
    ${_ll}/tests/ELowLevelMemoryTest.cpp
    ${_ll}/tests/ELowLevelTextTest.cpp
    ${_ll}/tests/ELowLevelCodeTest.cpp
    ${_ll}/tests/EStackTracingCallsTest.cpp
    ${_ll}/tests/EStackTracingTracersTest.cpp
    ${_ll_wide_tests}
    ${_ll}/tests/EStackTracingWalkTest.cpp
    ${_ll}/tests/EFrameRulesTest.cpp
  LIBS errorreport_foundation_core)

if(TOLVANE_NATIVE)
  # Bounded fuzzing of the recognisers and tracers on random threads.
  tolvane_add_test(estacktracing_fuzz
    SOURCES ${_ll}/tests/EStackTracingFuzz.cpp
    LIBS errorreport_foundation_core)

  # The call-frame rules of a real i686 library (GCC's and its runtime's
  # routines) against objdump's reading of the same section.
  find_program(TOLVANE_I686_CXX i686-w64-mingw32-g++)
  find_program(TOLVANE_I686_OBJCOPY i686-w64-mingw32-objcopy)
  find_program(TOLVANE_I686_OBJDUMP i686-w64-mingw32-objdump)
  add_executable(frame_rules_dump ${_ll}/tests/FrameRulesDump.cpp)
  target_link_libraries(frame_rules_dump PRIVATE errorreport_foundation_core)
  if(TOLVANE_I686_CXX AND TOLVANE_I686_OBJCOPY AND TOLVANE_I686_OBJDUMP)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME frame_rules_against_objdump
             COMMAND ${Python3_EXECUTABLE} ${_ll}/tests/check_frame_rules.py ${TOLVANE_I686_CXX}
                     ${TOLVANE_I686_OBJCOPY} ${TOLVANE_I686_OBJDUMP} $<TARGET_FILE:frame_rules_dump>
                     ${_ll}/tests/FrameRulesFixture.cpp ${CMAKE_CURRENT_BINARY_DIR}/frame_rules)
    tolvane_test_timeout(300 frame_rules_against_objdump)
  endif()

  # Bounded fuzzing of both decoders under the sanitizers.
  tolvane_add_test(elowlevel_code_fuzz
    SOURCES ${_ll}/tests/ELowLevelInstructionLengthFuzz.cpp
    LIBS errorreport_foundation_core)

  # Length oracle: a corpus assembled by `as`, boundaries from objdump and
  # capstone (Debian's python3-capstone, run by the system's python3).
  add_executable(elowlevel_length_dump ${_ll}/tests/InstructionLengthDump.cpp)
  target_link_libraries(elowlevel_length_dump PRIVATE errorreport_foundation_core)
  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME elowlevel_length_oracle
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_ll}/tests/length_oracle.py
                     $<TARGET_FILE:elowlevel_length_dump> ${CMAKE_CURRENT_BINARY_DIR}/length_oracle)
    tolvane_test_timeout(300 elowlevel_length_oracle)
  endif()
endif()

if(TOLVANE_WINDOWS)
  # The Windows binding in a real process (win64 under Wine).
  tolvane_add_test(elowlevel_win_tests
    SOURCES ${_ll}/tests/ELowLevelWinTest.cpp ${_ll}/tests/ELowLevelOSFrameWinTest.cpp
    LIBS errorreport_foundation_win)

  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # The loaded modules' call-frame rules, with libraries of the test's
    # own that keep their frame pointers, loaded and unloaded by the test:
    # one with the runtime and its call-frame section, and a bare one with
    # neither at the same base.
    target_sources(elowlevel_win_tests PRIVATE ${_ll}/tests/ELowLevelFrameRulesWinTest.cpp)
    add_library(frame_rules_probe SHARED ${_ll}/tests/FrameRulesProbeLibrary.cpp)
    add_library(frame_rules_probe_bare SHARED ${_ll}/tests/FrameRulesProbeLibrary.cpp)
    target_compile_definitions(frame_rules_probe_bare PRIVATE FRAME_RULES_PROBE_BARE)
    target_compile_options(frame_rules_probe_bare PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables
                                                          -fno-exceptions)
    target_link_options(frame_rules_probe_bare PRIVATE -nostdlib -Wl,-e,_FrameRulesProbeEntry@12)
    foreach(_probe frame_rules_probe frame_rules_probe_bare)
      target_compile_options(${_probe} PRIVATE -O1 -fno-omit-frame-pointer)
      target_link_options(${_probe} PRIVATE -Wl,--image-base=0x6c000000 -Wl,--disable-dynamicbase)
      set_target_properties(${_probe} PROPERTIES PREFIX "" TOLVANE_FOREIGN_RUNTIME TRUE)
      add_dependencies(elowlevel_win_tests ${_probe})
    endforeach()
  endif()

  # A program with the foundation's units for the checks from outside.
  add_executable(elowlevel_fixture ${_ll}/tests/ELowLevelFixture.cpp)
  target_link_libraries(elowlevel_fixture PRIVATE errorreport_foundation_win)
  target_link_options(elowlevel_fixture PRIVATE -mconsole)

  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(TOLVANE_RUN_TESTS)
    # Traces named by addr2line, the console writer's bytes, file times.
    add_test(NAME elowlevel_outside_checks
             COMMAND ${Python3_EXECUTABLE} ${_ll}/tests/elowlevel_checks.py ${TOLVANE_WINE}
                     $<TARGET_FILE:elowlevel_fixture> ${CMAKE_OBJDUMP} ${CMAKE_ADDR2LINE})
    tolvane_test_timeout(300 elowlevel_outside_checks)
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # The 32-bit frame tracers need every frame on the chain of saved frame
    # pointers: the fixture's chain and the tracer runner keep theirs.
    add_test(NAME elowlevel_frames32
             COMMAND ${Python3_EXECUTABLE} ${_ll}/tests/check_frames32.py ${CMAKE_OBJDUMP}
                     $<TARGET_FILE:elowlevel_fixture>)
  endif()
endif()
