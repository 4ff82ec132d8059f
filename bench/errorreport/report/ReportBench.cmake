# Where the time of a fault report goes, step by step (run by
# hand under Wine, see bench/errorreport/README.md; not a test).
if(TOLVANE_WINDOWS)
  set(_rb ${CMAKE_CURRENT_LIST_DIR})
  add_library(report_bench_module SHARED ${_rb}/ReportBenchModule.cpp)
  set_target_properties(report_bench_module PROPERTIES PREFIX "")
  add_executable(report_bench ${_rb}/ReportBench.cpp)
  target_link_libraries(report_bench PRIVATE tolvane_manager_core tolvane_environment)
  target_link_options(report_bench PRIVATE -mconsole -municode)
  target_compile_options(report_bench PRIVATE -fno-omit-frame-pointer)
  tolvane_eldata(report_bench OPTIONS ${PROJECT_SOURCE_DIR}/converter/win/Midlark.eloptions)
  add_dependencies(report_bench report_bench_module)
endif()
