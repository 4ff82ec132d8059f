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
