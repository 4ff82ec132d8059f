# The report builder: the general section and the builder's life cycle in
# every tree, the general section fuzzed natively.
set(_lb ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(manager_logbuilder_tests
  SOURCES ${_lb}/ELogBuilderGeneralTest.cpp ${_lb}/ELogBuilderMemoryTest.cpp
          ${_lb}/ELogBuilderClassTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_NATIVE)
  tolvane_add_test(manager_logbuilder_fuzz
    SOURCES ${_lb}/ELogBuilderFuzz.cpp
    LIBS tolvane_manager_core)
endif()

# A forced access violation reported by the builder under Wine, judged by
# the report checker, addr2line (frames) and objdump (listing boundaries).
if(TOLVANE_WINDOWS)
  add_executable(logbuilder-fault-probe ${_lb}/LogBuilderFaultProbe.cpp)
  target_link_libraries(logbuilder-fault-probe PRIVATE tolvane_manager_core tolvane_environment)
  target_link_options(logbuilder-fault-probe PRIVATE -mconsole -municode)
  # Its chain of calls keeps its frame pointers in 64-bit code too.
  target_compile_options(logbuilder-fault-probe PRIVATE -fno-omit-frame-pointer)
  tolvane_eldata(logbuilder-fault-probe OPTIONS ${PROJECT_SOURCE_DIR}/converter/win/Midlark.eloptions)
  if(TOLVANE_RUN_TESTS)
    get_filename_component(_lb_prefix ${CMAKE_CXX_COMPILER} NAME)
    string(REGEX REPLACE "g\\+\\+.*$" "" _lb_prefix ${_lb_prefix})
    add_test(NAME logbuilder_fault_report_against_addr2line_and_objdump
      COMMAND python3 ${_lb}/check_fault_report.py --wine ${TOLVANE_WINE}
              --exe $<TARGET_FILE:logbuilder-fault-probe> --addr2line ${_lb_prefix}addr2line
              --objdump ${CMAKE_OBJDUMP} --work ${CMAKE_CURRENT_BINARY_DIR}/logbuilder-fault)
    tolvane_test_timeout(300 logbuilder_fault_report_against_addr2line_and_objdump)
  endif()
endif()
