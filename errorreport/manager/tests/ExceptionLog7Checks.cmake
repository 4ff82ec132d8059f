# The bootstrap unit's reports: their platform-free texts and decisions in
# every tree.
set(_el7 ${CMAKE_CURRENT_LIST_DIR})
target_sources(tolvane_manager_core PRIVATE ${_el7}/../core/ExceptionLog7.cpp)

tolvane_add_test(manager_exception_log7_tests
  SOURCES ${_el7}/ExceptionLog7Test.cpp
  LIBS tolvane_manager_core)
target_include_directories(manager_exception_log7_tests PRIVATE ${PROJECT_SOURCE_DIR}/errorreport/environment/tests)

# The crash report under Wine: a probe whose hook worker fails; a
# Windows-side runner reads its full exit code, check_crash_report.py its
# "<program>.log".
if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_core PRIVATE ${_el7}/../win/ExceptionLog7Win.cpp)
  add_executable(crash_report_probe ${_el7}/CrashReportProbe.cpp)
  target_link_libraries(crash_report_probe PRIVATE tolvane_exception_hooks)
  target_link_options(crash_report_probe PRIVATE -mconsole)
  target_compile_options(crash_report_probe PRIVATE -fno-omit-frame-pointer)
  tolvane_eldata(crash_report_probe OPTIONS ${PROJECT_SOURCE_DIR}/converter/win/Midlark.eloptions)
  add_executable(init_done_probe ${_el7}/InitDoneProbe.cpp)
  target_link_libraries(init_done_probe PRIVATE tolvane_manager_core)
  target_link_options(init_done_probe PRIVATE -mconsole)
  tolvane_eldata(init_done_probe OPTIONS ${PROJECT_SOURCE_DIR}/converter/win/Midlark.eloptions)
  tolvane_add_test(manager_exception_log7_win_tests
    SOURCES ${_el7}/ExceptionLog7WinTest.cpp
    LIBS tolvane_manager_core
    # Both run the crash report probe, whose log lies beside it.
    PROPERTIES RESOURCE_LOCK tolvane_crash_report_probe)
  add_dependencies(manager_exception_log7_win_tests crash_report_probe init_done_probe)
  target_include_directories(manager_exception_log7_win_tests PRIVATE ${PROJECT_SOURCE_DIR}/errorreport/foundation/tests)
  target_compile_definitions(manager_exception_log7_win_tests PRIVATE
    CRASH_REPORT_PROBE="$<TARGET_FILE:crash_report_probe>" INIT_DONE_PROBE="$<TARGET_FILE:init_done_probe>")
  if(TOLVANE_RUN_TESTS AND TOLVANE_SYSTEM_PYTHON)
    get_filename_component(_el7_prefix ${CMAKE_CXX_COMPILER} NAME)
    string(REGEX REPLACE "g\\+\\+.*$" "" _el7_prefix ${_el7_prefix})
    add_test(NAME manager_crash_report_file
      COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_el7}/check_crash_report.py --wine ${TOLVANE_WINE}
              --exe $<TARGET_FILE:crash_report_probe> --objdump ${CMAKE_OBJDUMP} --addr2line ${_el7_prefix}addr2line)
    set_tests_properties(manager_crash_report_file PROPERTIES RESOURCE_LOCK tolvane_crash_report_probe)
    tolvane_test_timeout(300 manager_crash_report_file)
  endif()
endif()

# The leak and memory-error reports under Wine: a probe with the memory-leak
# filter on reports through the null dialog into a log file that
# check_leak_report.py reads.
if(TOLVANE_WINDOWS)
  add_executable(leak_report_probe ${_el7}/LeakReportProbe.cpp)
  target_link_libraries(leak_report_probe PRIVATE tolvane_manager_core shell32)
  target_link_options(leak_report_probe PRIVATE -mconsole)
  target_compile_options(leak_report_probe PRIVATE -fno-omit-frame-pointer)
  tolvane_eldata(leak_report_probe OPTIONS ${_el7}/LeakReportProbe.eloptions)
  if(TOLVANE_RUN_TESTS AND TOLVANE_SYSTEM_PYTHON)
    # The tool prefix found for the crash report's check above.
    add_test(NAME manager_leak_report_file
      COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_el7}/check_leak_report.py --wine ${TOLVANE_WINE}
              --exe $<TARGET_FILE:leak_report_probe> --addr2line ${_el7_prefix}addr2line)
    tolvane_test_timeout(300 manager_leak_report_file)
  endif()
endif()
