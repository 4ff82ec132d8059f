# The standard report dialog: its arithmetic natively and in every tree; its
# template in the resources of the Windows programs (checked by wrestool and
# a python template parser) and the window driven from outside under Wine.
set(_s ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_m ${_s} DIRECTORY)

target_sources(tolvane_manager_core PRIVATE ${_m}/core/EDialogEmberLogLayout.cpp)

tolvane_add_test(manager_emberlog_layout_tests
  SOURCES ${_s}/EDialogEmberLogLayoutTest.cpp
  LIBS tolvane_manager_core)
