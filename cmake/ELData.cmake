# tolvane_eldata(<target> OPTIONS <options file> [NO_CHECKS])
# Gives a deliverable that carries the exception-reporting environment its
# library data: a first link (<target>.first, the same objects, libraries and
# options) is read by tools/eldata/eldata_write.py (DWARF line table and
# symbols through the toolchain's objdump and nm, inlined routines read from
# the DWARF data, the options file from the
# tree), which writes the "ELDATA" resource; the target itself is the second
# link, with that resource compiled in, and its post-build step checks that
# code, data and symbol addresses equal the first link's. The writer's own
# checks of the result (tools/eldata) run for every such target but those
# with NO_CHECKS: test programs, whose data the deliverables' checks cover.
#
#   TOLVANE_ELDATA_PASSWORD_FILE  file whose first line is the password that
#                                 enciphers the stored names (default: none,
#                                 the empty password)
set(TOLVANE_ELDATA_PASSWORD_FILE "" CACHE FILEPATH
    "File holding the password that enciphers the names in the library data (empty: the empty password)")

function(tolvane_eldata target)
  cmake_parse_arguments(E "NO_CHECKS" "OPTIONS" "" ${ARGN})
  if(NOT TOLVANE_WINDOWS)
    return()
  endif()
  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  get_filename_component(_tool_prefix ${CMAKE_CXX_COMPILER} NAME)
  string(REGEX REPLACE "g\\+\\+.*$" "" _tool_prefix ${_tool_prefix})
  find_program(TOLVANE_NM ${_tool_prefix}nm REQUIRED)
  set(_first ${target}.first)
  set(_objects ${target}.objects)
  # The sources compile once, into an object library that both links use;
  # what the linker reads itself (a module-definition file) stays with them.
  get_target_property(_sources ${target} SOURCES)
  set(_compiled)
  set(_linked)
  foreach(_source IN LISTS _sources)
    if(_source MATCHES "\\.(c|cc|cpp|cxx|rc)$")
      list(APPEND _compiled ${_source})
    else()
      list(APPEND _linked ${_source})
    endif()
  endforeach()
  add_library(${_objects} OBJECT ${_compiled})
  foreach(_property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_LIBRARIES
                    PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(_value ${target} ${_property})
    if(NOT _value STREQUAL "_value-NOTFOUND")
      set_property(TARGET ${_objects} PROPERTY ${_property} ${_value})
    endif()
  endforeach()
  # The runtime's link object joins every program at the end of the
  # configuration (tolvane_link_runtime); its headers are needed now.
  if(TARGET tolvane_runtime_link)
    target_link_libraries(${_objects} PRIVATE tolvane_runtime_link)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES $<TARGET_OBJECTS:${_objects}> ${_linked})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    add_executable(${_first} $<TARGET_OBJECTS:${_objects}> ${_linked})
  else()
    add_library(${_first} SHARED $<TARGET_OBJECTS:${_objects}> ${_linked})
  endif()
  set_target_properties(${target} ${_first} PROPERTIES LINKER_LANGUAGE CXX)
  foreach(_property WIN32_EXECUTABLE PREFIX SUFFIX LINK_LIBRARIES LINK_OPTIONS)
    get_target_property(_value ${target} ${_property})
    if(NOT _value STREQUAL "_value-NOTFOUND")
      set_property(TARGET ${_first} PROPERTY ${_property} ${_value})
    endif()
  endforeach()

  set(_tool ${PROJECT_SOURCE_DIR}/tools/eldata)
  set(_data ${CMAKE_CURRENT_BINARY_DIR}/${target}.eldata)
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.eldata.rc)
  set(_password)
  if(TOLVANE_ELDATA_PASSWORD_FILE)
    set(_password --password-file ${TOLVANE_ELDATA_PASSWORD_FILE})
  endif()
  add_custom_command(OUTPUT ${_data} ${_rc}
    COMMAND ${TOLVANE_SYSTEM_PYTHON} -B ${_tool}/eldata_write.py --image $<TARGET_FILE:${_first}>
            --objdump ${CMAKE_OBJDUMP} --nm ${TOLVANE_NM} --options ${E_OPTIONS} ${_password}
            --out ${_data} --rc ${_rc}
    DEPENDS ${_first} ${E_OPTIONS} ${_tool}/eldata_write.py ${_tool}/eldata_dwarf.py ${_tool}/eldata_format.py
            ${_tool}/eldata_cipher.py ${_tool}/eldata_inline.py
    COMMENT "Library data of ${target}"
    VERBATIM)
  set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS ${_data})
  target_sources(${target} PRIVATE ${_rc})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TOLVANE_SYSTEM_PYTHON} -B ${_tool}/eldata_verify.py --first $<TARGET_FILE:${_first}>
            --second $<TARGET_FILE:${target}> --nm ${TOLVANE_NM}
    VERBATIM)
  set_target_properties(${target} PROPERTIES TOLVANE_ELDATA_OPTIONS ${E_OPTIONS})
  if(NOT E_NO_CHECKS)
    set_property(GLOBAL APPEND PROPERTY TOLVANE_ELDATA_TARGETS ${target})
  endif()
endfunction()
