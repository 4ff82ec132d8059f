# The dialog chain and the message-box dialogs: their sources, their unit
# tests over stand-ins for the system in every tree, and on Windows (run
# under Wine) the message box through the box hook, the paused threads and
# the synchronisation with the main thread.
set(_c ${CMAKE_CURRENT_LIST_DIR})

target_sources(tolvane_manager_core PRIVATE ${_c}/../core/EDialogChain.cpp ${_c}/../core/EDialogMessageBox.cpp)
if(TOLVANE_WINDOWS)
  target_sources(tolvane_manager_core PRIVATE ${_c}/../win/EDialogChainWin.cpp)
else()
  target_sources(tolvane_manager_core PRIVATE ${_c}/../core/EDialogChainStd.cpp)
endif()

tolvane_add_test(manager_dialog_chain_tests
  SOURCES ${_c}/EDialogChainTest.cpp ${_c}/EDialogMessageBoxTest.cpp
  LIBS tolvane_manager_core)
# In a real process under Wine, the facility's units started as a program
# starts them.
if(TOLVANE_WINDOWS)
  tolvane_add_test(manager_dialog_chain_win_tests
    SOURCES ${_c}/EDialogChainWinTest.cpp
    LIBS tolvane_manager_core)
endif()
