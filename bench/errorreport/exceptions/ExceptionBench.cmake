# Throw and catch of the root exception class with the facility started and
# reporting on, against a program without the facility, in one run (by hand
# under Wine, see bench/errorreport/README.md; not a test).
if(TOLVANE_WINDOWS)
  set(_eb ${CMAKE_CURRENT_LIST_DIR})
  add_executable(exception_bench_plain ${_eb}/ExceptionBenchPlain.cpp)
  target_link_libraries(exception_bench_plain PRIVATE tolvane_runtime_win tolvane_runtime_core)
  target_link_options(exception_bench_plain PRIVATE -mconsole)
  add_executable(exception_bench ${_eb}/ExceptionBench.cpp)
  target_link_libraries(exception_bench PRIVATE tolvane_exception_hooks)
  target_link_options(exception_bench PRIVATE -mconsole)
  target_include_directories(exception_bench PRIVATE ${PROJECT_SOURCE_DIR}/errorreport/manager/tests
                             ${PROJECT_SOURCE_DIR}/bench/common)
  target_compile_definitions(exception_bench PRIVATE PLAIN_BENCH="$<TARGET_FILE_NAME:exception_bench_plain>")
  tolvane_eldata(exception_bench OPTIONS ${_eb}/ExceptionBench.eloptions)
  add_dependencies(exception_bench exception_bench_plain)
endif()
