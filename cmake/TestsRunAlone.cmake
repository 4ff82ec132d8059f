# The test cases that run in a process of their own, each with the reason.
# Every other case runs with the rest of its program's cases in one process.
# Entries are "<program>:<Suite.Case>"; GoogleTest filter patterns are allowed.
set(TOLVANE_TESTS_RUN_ALONE
  # Panic mode lasts until the process ends, and every panic case starts
  # with the process out of it.
  "errorreport_panic_tests:Panic.AnOlderBlockIsNeverFreedAndReallocatingItCopiesItsBytes"
  "errorreport_panic_tests:Panic.NewBlocksAreAlignedZeroedAndKeepTheirBytesThroughReallocation"
  "errorreport_panic_tests:Panic.AFailedAllocationGivesNilAndAFailedReallocationKeepsTheBlock"
  # DbgHelpHandle keeps the library it loaded until the process ends: these
  # cases need a process in which no earlier case loaded one.
  "errorreport_foundation_dll_tests:SystemLibraries.TheNamedHandlesAndCom"
  "manager_bootstrap_win_tests:DebugHelpFromRegistry.TheOptionAndAPathSetBeforeComeFirst"
  # The debug information list takes the process's modules at its first
  # look-up; the library this case loads must come before that look-up.
  "environment_debuginfo_win_tests:DebugInfoWin.AModuleWithoutDebugDataIsProbedOnce"
  # Ends every other thread that takes the threads lock.
  "environment_threads_win_tests:EThreadsManagerShutdown.KillOtherThreadsEndsRuntimeThreadsAndThoseThatTouchTheLock"
  # Starts the converter on its first-start port 14, the plug-in's default
  # port: it runs apart from the tests that load the plug-in with its default
  # settings (the lock tolvane_default_port), whose plug-ins would connect to
  # it and assign its channels.
  "midlark_integration_tests:MidlarkTest.FirstStartWithoutKeyStartsRestoredAndSavesTheFirstStartValues"
  # A menu closes when another window becomes the active one: nothing else
  # may bring up a window while the plug-in has its menu open, so these
  # cases run with no other test beside them.
  "testhost_tests:BenchlyCloseTest.ClosingWhileAMenuOfThePluginIsOpenSavesAndEndsNormally"
  "plugin_host_tests:Window.MenuGainItemsSendTheirStepAndLinkedChannelsBoth"
)
