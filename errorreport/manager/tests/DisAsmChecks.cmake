# Independent checks of the disassembler (native tree): the text and length
# oracle against objdump and capstone (Debian's python3-capstone, run by the
# system's python3), and bounded fuzzing under the sanitizers.
if(TOLVANE_NATIVE)
  set(_t ${CMAKE_CURRENT_LIST_DIR})
  add_executable(disasm_dump ${_t}/DisAsmDump.cpp)
  target_link_libraries(disasm_dump PRIVATE tolvane_manager_core)

  tolvane_add_test(manager_disasm_fuzz
    SOURCES ${_t}/EDisAsmFuzz.cpp
    LIBS tolvane_manager_core)

  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME manager_disasm_oracle
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_t}/disasm_oracle.py
                     $<TARGET_FILE:disasm_dump> ${CMAKE_CURRENT_BINARY_DIR}/disasm_oracle)
    tolvane_test_timeout(300 manager_disasm_oracle)
  endif()
endif()

# Our own 64-bit code: the disassembler, run as a 64-bit Windows program under
# Wine, stays on objdump's instruction boundaries over the whole .text of
# Midlark.exe.
if(TOLVANE_WINDOWS AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_t ${CMAKE_CURRENT_LIST_DIR})
  add_executable(disasm_dump ${_t}/DisAsmDump.cpp)
  target_link_libraries(disasm_dump PRIVATE tolvane_manager_core)
  target_link_options(disasm_dump PRIVATE -mconsole)
  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(TOLVANE_SYSTEM_PYTHON AND TOLVANE_RUN_TESTS)
    add_test(NAME manager_midlark64_text
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_t}/midlark_text_check.py
                     ${TOLVANE_WINE} $<TARGET_FILE:disasm_dump> $<TARGET_FILE:Midlark>
                     ${CMAKE_OBJDUMP} ${CMAKE_OBJCOPY} ${CMAKE_CURRENT_BINARY_DIR}/midlark64)
    tolvane_test_timeout(300 manager_midlark64_text)
  endif()
endif()
