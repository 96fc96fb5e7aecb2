# Run by CTest after the discovered tests are added (see CMakeLists.txt): marks the long
# tests, so `ctest -LE long` leaves them out of a quick run.
set_tests_properties(
  SlowClients.StalledAndNonReadingClientsAreClosedAfterTheTimeoutsWhileOthersAreServed
  SlowReaders.AThousandClientsNotReadingALargeListStayWithinTheAnswerBudget
  Soak.ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers
  PROPERTIES LABELS long)
