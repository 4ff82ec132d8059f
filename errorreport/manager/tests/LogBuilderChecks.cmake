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
