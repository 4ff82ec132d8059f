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
