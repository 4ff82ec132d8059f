# A program that offers its exception manager to the modules it loads: the
# export GetEmberLog (ordinal 1, undecorated in the 32-bit build) and the
# manager's two interfaces behind it. The program links the manager itself.
set(TOLVANE_EMBER_LOG_EXPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../errorreport/manager/win)

function(tolvane_export_ember_log target)
  set(_def ${TOLVANE_EMBER_LOG_EXPORT_DIR}/GetEmberLog.def)
  target_sources(${target} PRIVATE ${TOLVANE_EMBER_LOG_EXPORT_DIR}/EHostInterfaceWin.cpp)
  target_link_libraries(${target} PRIVATE tolvane_manager_core oleaut32)
  # CMake passes module-definition files to libraries only: the linker
  # takes the program's as an input file.
  target_link_options(${target} PRIVATE ${_def})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_def})
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
  endif()
endfunction()
