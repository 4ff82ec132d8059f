# The zip archive and its traditional encryption: unit tests in every tree,
# bounded fuzzing under the sanitizers (native), and the independent checks
# of check_zip.py (unzip, zipdetails, 7z, python's zipfile) over what
# zip_tool writes and reads.
set(_t ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(manager_zip_tests
  SOURCES ${_t}/EZipTest.cpp
  LIBS tolvane_manager_core)

# Archives that Info-ZIP's zip 3.0 wrote from standard input (ZIP64 local
# headers), compiled into the tests as byte lists: zip64-stdin-file.zip by
# "zip -q out.zip - <in" (sizes in the ZIP64 extra field), and
# zip64-stdin-pipe.zip by "zip -q - - <in | cat >out.zip" (a data
# descriptor with 8-byte sizes); the entry "-" holds the lines
# "report line 0" to "report line 23", each ended by CR LF.
foreach(_fixture zip64-stdin-file zip64-stdin-pipe)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_t}/data/${_fixture}.zip)
  file(READ ${_t}/data/${_fixture}.zip _hex HEX)
  string(REGEX REPLACE "(..)" "0x\\1," _bytes "${_hex}")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/${_fixture}.inc CONTENT "${_bytes}\n" @ONLY)
endforeach()
if(TARGET manager_zip_tests)
  target_include_directories(manager_zip_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated
                                                       ${PROJECT_SOURCE_DIR}/errorreport/foundation/tests)
endif()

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

# The independent tools judge what zip_tool writes and feed it what they
# write: natively, and in the Windows trees through the tree's Wine loader.
find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TOLVANE_SYSTEM_PYTHON AND TOLVANE_RUN_TESTS)
  if(TOLVANE_WINDOWS)
    set(_loader ${TOLVANE_WINE})
  else()
    set(_loader)
  endif()
  add_test(NAME manager_zip_tools
           COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_t}/check_zip.py
                   $<TARGET_FILE:zip_tool> ${CMAKE_CURRENT_BINARY_DIR}/zip_checks ${_loader})
  tolvane_test_timeout(600 manager_zip_tools)
endif()
