# The zip archive and its traditional encryption: unit tests in every tree,
# bounded fuzzing under the sanitizers (native), and the independent checks
# of check_zip.py (unzip, zipdetails, 7z, python's zipfile) over what
# zip_tool writes and reads.
set(_t ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(manager_zip_tests
  SOURCES ${_t}/EZipTest.cpp
  LIBS tolvane_manager_core)

add_executable(zip_tool ${_t}/ZipTool.cpp)
target_link_libraries(zip_tool PRIVATE tolvane_manager_core)
if(TOLVANE_WINDOWS)
  target_link_options(zip_tool PRIVATE -mconsole)
endif()

if(TOLVANE_NATIVE)
  tolvane_add_test(manager_zip_fuzz
    SOURCES ${_t}/EZipFuzz.cpp
    LIBS tolvane_manager_core)


endif()
