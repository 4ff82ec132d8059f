# A program that offers its exception manager to the modules it loads: the
# export GetEmberLog (ordinal 1, undecorated in the 32-bit build) and the
# manager's two interfaces behind it. The program links the manager itself.
# Call it before tolvane_eldata, whose first link takes the same options.
set(TOLVANE_EMBER_LOG_EXPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../errorreport/manager/win)

function(tolvane_export_ember_log target)
  # The module-definition file names the program itself, so that a first
  # link under another file name lays out the same export table.
  set(_def ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.def)
  file(GENERATE OUTPUT ${_def} CONTENT "NAME $<TARGET_FILE_NAME:${target}>\nEXPORTS\n    GetEmberLog @1\n")
  target_sources(${target} PRIVATE ${TOLVANE_EMBER_LOG_EXPORT_DIR}/EHostInterfaceWin.cpp)
  target_link_libraries(${target} PRIVATE tolvane_manager_core oleaut32)
  # CMake hands module-definition files to libraries only: the linker takes
  # the program's as an input file.
  # No link time in the export table either: the first link of the library
  # data must match the second byte for byte.
  target_link_options(${target} PRIVATE ${_def} -Wl,--no-insert-timestamp)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_def})
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
  endif()
endfunction()
