# Run by CTest after the discovered tests are added (see CMakeLists.txt): marks the long
# tests (and their PostgreSQL copies), so `ctest -LE long` leaves them out of a quick run.
# Each of them loads the machine for its whole run and bounds how soon the service answers:
# one at a time, so that on a small machine none starves another past its bounds.
set(long_tests
  SlowClients.StalledAndNonReadingClientsAreClosedAfterTheTimeoutsWhileOthersAreServed
  SlowReaders.AThousandClientsNotReadingALargeListStayWithinTheAnswerBudget
  Soak.ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers)
set_tests_properties(${long_tests} PROPERTIES LABELS long RESOURCE_LOCK machine_load)
list(TRANSFORM long_tests APPEND .pg)
set_tests_properties(${long_tests} PROPERTIES LABELS "long;postgres" RESOURCE_LOCK machine_load)
