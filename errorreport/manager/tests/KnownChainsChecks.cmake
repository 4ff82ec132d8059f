# Faults whose call chains the probe knows (a runtime routine without a
# frame given a bad pointer, a call through a null pointer, routines inlined
# into another, a thread started at a runtime routine), reported through the
# exception manager under Wine: check_known_chains.py compares the report's
# first frames with each row's chain and names our frames with addr2line.
set(_kc ${CMAKE_CURRENT_LIST_DIR})

if(TOLVANE_WINDOWS)
  add_executable(known-chains-probe ${_kc}/KnownChainsProbe.cpp)
  target_link_libraries(known-chains-probe PRIVATE tolvane_manager_core tolvane_environment)
  target_link_options(known-chains-probe PRIVATE -mconsole -municode)
  tolvane_eldata(known-chains-probe OPTIONS ${PROJECT_SOURCE_DIR}/converter/win/Midlark.eloptions)
  if(TOLVANE_RUN_TESTS)
    get_filename_component(_kc_prefix ${CMAKE_CXX_COMPILER} NAME)
    string(REGEX REPLACE "g\\+\\+.*$" "" _kc_prefix ${_kc_prefix})
    add_test(NAME manager_known_call_chains
      COMMAND python3 ${_kc}/check_known_chains.py --wine ${TOLVANE_WINE}
              --exe $<TARGET_FILE:known-chains-probe> --addr2line ${_kc_prefix}addr2line
              --work ${CMAKE_CURRENT_BINARY_DIR}/known-chains)
    tolvane_test_timeout(300 manager_known_call_chains)
  endif()
endif()
