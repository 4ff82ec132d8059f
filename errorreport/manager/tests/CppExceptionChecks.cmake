# C++ exceptions of another module (a DLL built with g++ alone) and forged
# raises of a C++ throw's code, reported through the whole facility under
# Wine: the report's type, message and call stack judged with addr2line and
# the PE headers, the full exit codes through Wine's cmd.
set(_cx ${CMAKE_CURRENT_LIST_DIR})

if(TOLVANE_WINDOWS)
  # The plug-in of another C++ runtime is the exception readers' test DLL
  # (errorreport/environment), which links our throw wrapper as every module
  # of the tree does; the foreign plug-in is the same source as a third party
  # builds it, without the wrapper.
  add_library(cpp_exception_foreign_plugin SHARED ${PROJECT_SOURCE_DIR}/errorreport/environment/tests/CppExceptionPlugin.cpp)
  set_target_properties(cpp_exception_foreign_plugin PROPERTIES PREFIX "" TOLVANE_FOREIGN_RUNTIME ON)
  target_compile_options(cpp_exception_foreign_plugin PRIVATE -fno-optimize-sibling-calls)

  add_executable(cpp_exception_probe ${_cx}/CppExceptionProbe.cpp)
  target_link_libraries(cpp_exception_probe PRIVATE tolvane_manager_core tolvane_manager_resources
                        tolvane_exception_hooks)
  target_include_directories(cpp_exception_probe PRIVATE ${_cx})
  # Every call of its chains keeps its own frame (no call becomes a jump).
  target_compile_options(cpp_exception_probe PRIVATE -fno-optimize-sibling-calls)
  target_link_options(cpp_exception_probe PRIVATE -mconsole)
  tolvane_eldata(cpp_exception_probe OPTIONS ${_cx}/CppExceptionProbe.eloptions)
  add_dependencies(cpp_exception_probe cpp_exception_plugin cpp_exception_foreign_plugin)

  if(TOLVANE_SYSTEM_PYTHON AND TOLVANE_RUN_TESTS)
    get_filename_component(_cx_prefix ${CMAKE_CXX_COMPILER} NAME)
    string(REGEX REPLACE "g\\+\\+.*$" "" _cx_prefix ${_cx_prefix})
    add_test(NAME manager_cpp_exceptions_of_other_modules
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_cx}/check_cpp_exceptions.py --wine ${TOLVANE_WINE}
                     --probe $<TARGET_FILE:cpp_exception_probe> --plugin $<TARGET_FILE:cpp_exception_plugin>
                     --foreign-plugin $<TARGET_FILE:cpp_exception_foreign_plugin>
                     --addr2line ${_cx_prefix}addr2line --source-root ${PROJECT_SOURCE_DIR})
    tolvane_test_timeout(600 manager_cpp_exceptions_of_other_modules)
  endif()
endif()
