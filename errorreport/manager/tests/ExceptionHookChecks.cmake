# The runtime and operating-system hooks: the platform-free decisions in
# every tree; under Wine a probe program raises on worker threads, on the
# main thread and through the terminate handler, with only the stubs and
# with the workers in, and a Windows-side runner checks what reached the
# stand-in target and the full exit codes. nm and objdump check that the C++
# library's clean-up of thrown objects goes through our wrapper in both
# Windows builds.
set(_h ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(manager_exception_hook_tests
  SOURCES ${_h}/EExceptionHookTest.cpp
  LIBS tolvane_manager_core)
target_include_directories(manager_exception_hook_tests PRIVATE ${PROJECT_SOURCE_DIR}/errorreport/environment/tests)

if(TOLVANE_WINDOWS)
  # The data block with a routine table, made by the project's encoder.
  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  set(_eldata ${CMAKE_CURRENT_BINARY_DIR}/exception_hook_eldata.bin)
  add_custom_command(OUTPUT ${_eldata}
    COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_h}/make_hook_eldata.py ${PROJECT_SOURCE_DIR}/tools/eldata ${_eldata}
    DEPENDS ${_h}/make_hook_eldata.py ${PROJECT_SOURCE_DIR}/tools/eldata/eldata_format.py)
  configure_file(${_h}/EExceptionHookProbe.rc.in ${CMAKE_CURRENT_BINARY_DIR}/EExceptionHookProbe.rc @ONLY)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/EExceptionHookProbe.rc PROPERTIES OBJECT_DEPENDS ${_eldata})

  # A library whose entry point and hook procedures fault (faults inside
  # system callbacks); Midlark's reporting tests install its hooks too.
  add_library(callback_fault_fixture SHARED ${_h}/CallbackFaultFixture.cpp)
  set_target_properties(callback_fault_fixture PROPERTIES PREFIX "")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(callback_fault_fixture PRIVATE -Wl,--kill-at)
  endif()

  add_executable(exception_hook_probe ${_h}/EExceptionHookProbe.cpp ${CMAKE_CURRENT_BINARY_DIR}/EExceptionHookProbe.rc)
  target_link_libraries(exception_hook_probe PRIVATE tolvane_exception_hooks)
  target_link_options(exception_hook_probe PRIVATE -mconsole)
  target_compile_definitions(exception_hook_probe PRIVATE CALLBACK_FAULT_FIXTURE="$<TARGET_FILE:callback_fault_fixture>")
  add_dependencies(exception_hook_probe callback_fault_fixture)

  # The same events with the exception manager as the target.
  add_executable(exception_manager_hooks_probe ${_h}/EExceptionManagerHooksProbe.cpp)
  target_link_libraries(exception_manager_hooks_probe PRIVATE tolvane_exception_hooks)
  target_link_options(exception_manager_hooks_probe PRIVATE -mconsole)
  target_compile_definitions(exception_manager_hooks_probe PRIVATE
    CALLBACK_FAULT_FIXTURE="$<TARGET_FILE:callback_fault_fixture>")
  add_dependencies(exception_manager_hooks_probe callback_fault_fixture)

  tolvane_add_test(manager_exception_hook_win_tests
    SOURCES ${_h}/EExceptionHookWinTest.cpp
    LIBS tolvane_exception_hooks)
  add_dependencies(manager_exception_hook_win_tests exception_hook_probe exception_manager_hooks_probe)
  target_include_directories(manager_exception_hook_win_tests PRIVATE ${PROJECT_SOURCE_DIR}/errorreport/foundation/tests)
  target_compile_definitions(manager_exception_hook_win_tests PRIVATE
    EXCEPTION_HOOK_PROBE="$<TARGET_FILE:exception_hook_probe>"
    MANAGER_HOOKS_PROBE="$<TARGET_FILE:exception_manager_hooks_probe>")

  if(TOLVANE_SYSTEM_PYTHON)
    # Checked in every Windows tree, also where its programs cannot run: the
    # probe and the three deliverables.
    add_test(NAME manager_safecall_frame_name
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_h}/check_safecall_frame.py ${CMAKE_NM} $<TARGET_FILE:exception_hook_probe>)
    foreach(_target exception_hook_probe Midlark Fadrel Benchly)
      if(TARGET ${_target})
        add_test(NAME manager_exception_hook_free_wrap_${_target}
                 COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_h}/check_free_exception_wrap.py ${CMAKE_NM} ${CMAKE_OBJDUMP}
                         $<TARGET_FILE:${_target}>)
      endif()
    endforeach()
  endif()
endif()

# Hang detection: a probe whose main thread stops answering its window for
# three seconds, judged by check_freeze.py with addr2line.
if(TOLVANE_WINDOWS)
  add_executable(freeze_probe ${_h}/FreezeProbe.cpp)
  target_link_libraries(freeze_probe PRIVATE tolvane_hang_detection)
  target_link_options(freeze_probe PRIVATE -mconsole)
  target_compile_options(freeze_probe PRIVATE -fno-omit-frame-pointer)
  tolvane_eldata(freeze_probe OPTIONS ${PROJECT_SOURCE_DIR}/converter/win/Midlark.eloptions)
  if(TOLVANE_RUN_TESTS AND TOLVANE_SYSTEM_PYTHON)
    get_filename_component(_fz_prefix ${CMAKE_CXX_COMPILER} NAME)
    string(REGEX REPLACE "g\\+\\+.*$" "" _fz_prefix ${_fz_prefix})
    add_test(NAME manager_freeze_reports_the_blocked_main_thread
      COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_h}/check_freeze.py --wine ${TOLVANE_WINE} --exe $<TARGET_FILE:freeze_probe>
              --addr2line ${_fz_prefix}addr2line --nm ${CMAKE_NM} --objdump ${CMAKE_OBJDUMP})
    tolvane_test_timeout(300 manager_freeze_reports_the_blocked_main_thread)
  endif()
endif()
