# The report text layouts, the log file, the XML element tree and report and
# the RTF output: unit tests in every tree, bounded fuzzing natively, and
# the independent checks of check_report.py over what report_tool writes.
set(_r ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(manager_report_tests
  SOURCES ${_r}/ELogBuilderTest.cpp ${_r}/ELogManagerTest.cpp ${_r}/EXMLBuilderTest.cpp
          ${_r}/EDialogRTFTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_NATIVE)
  tolvane_add_test(manager_report_fuzz
    SOURCES ${_r}/EReportFuzz.cpp
    LIBS tolvane_manager_core)
endif()

# The independent checks: python3, xmllint, unrtf, xxd and iconv judge what
# report_tool writes, and report_tool reads the log files python writes
# (natively, and in the Windows trees through the tree's Wine loader).
add_executable(report_tool ${_r}/ReportTool.cpp)
target_link_libraries(report_tool PRIVATE tolvane_manager_core)
if(TOLVANE_WINDOWS)
  target_link_options(report_tool PRIVATE -mconsole)
endif()
find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TOLVANE_SYSTEM_PYTHON AND TOLVANE_RUN_TESTS)
  if(TOLVANE_WINDOWS)
    set(_loader ${TOLVANE_WINE})
  else()
    set(_loader)
  endif()
  add_test(NAME manager_report_tools
           COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_r}/check_report.py
                   $<TARGET_FILE:report_tool> ${CMAKE_CURRENT_BINARY_DIR}/report_checks ${_loader})
  tolvane_test_timeout(600 manager_report_tools)
endif()
