# The senders and the mail-client sender: unit tests in every tree over a
# recording stand-in for the system, bounded fuzzing of the command line
# (native), and under Wine the real start of a recorder program registered
# as the mail client in a prefix of its own (check_mail_client.py).
set(_t ${CMAKE_CURRENT_LIST_DIR})

tolvane_add_test(manager_send_tests
  SOURCES ${_t}/ESendTest.cpp
          ${_t}/ESendMailShellTest.cpp
  LIBS tolvane_manager_core)

if(TOLVANE_NATIVE)
  tolvane_add_test(manager_send_fuzz
    SOURCES ${_t}/ESendMailShellFuzz.cpp
    LIBS tolvane_manager_core)
endif()

if(TOLVANE_WINDOWS)
  target_sources(manager_send_tests PRIVATE ${_t}/ESendUnitsWinTest.cpp)
  add_executable(mail_client_recorder ${_t}/MailClientRecorder.cpp)
  target_link_options(mail_client_recorder PRIVATE -mconsole)
  target_link_libraries(mail_client_recorder PRIVATE shell32)
  add_executable(mail_send_tool ${_t}/MailSendTool.cpp)
  target_link_libraries(mail_send_tool PRIVATE tolvane_manager_core shell32)
  target_link_options(mail_send_tool PRIVATE -mconsole)
  if(TOLVANE_RUN_TESTS)
    find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
    add_test(NAME manager_mail_client
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_t}/check_mail_client.py ${TOLVANE_WINE}
                     $<TARGET_FILE:mail_send_tool> $<TARGET_FILE:mail_client_recorder>)
    tolvane_test_timeout(900 manager_mail_client)
  endif()
endif()
