# Run by CTest after the discovered tests are added (see CMakeLists.txt): marks the long
# tests (and their PostgreSQL copies), so `ctest -LE long` leaves them out of a quick run.
set_tests_properties(
  SlowClients.StalledAndNonReadingClientsAreClosedAfterTheTimeoutsWhileOthersAreServed
  SlowReaders.AThousandClientsNotReadingALargeListStayWithinTheAnswerBudget
  Soak.ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers
  PROPERTIES LABELS long)
set_tests_properties(
  SlowClients.StalledAndNonReadingClientsAreClosedAfterTheTimeoutsWhileOthersAreServed.pg
  SlowReaders.AThousandClientsNotReadingALargeListStayWithinTheAnswerBudget.pg
  Soak.ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers.pg
  PROPERTIES LABELS "long;postgres")
