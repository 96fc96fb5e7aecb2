# Run by CTest after the discovered tests are added (see CMakeLists.txt): marks the long
# tests (and their PostgreSQL copies), so `ctest -LE long` leaves them out of a quick run.
# SlowReaders.* and Soak.* keep two cores busy for their whole run and bound how soon the
# service answers: each counts as two of ctest's -j slots, so that on a two-core machine
# nothing runs beside one of them and starves it (or is starved by it) past those bounds.
set(long_tests
  SlowClients.StalledAndNonReadingClientsAreClosedAfterTheTimeoutsWhileOthersAreServed
  SlowReaders.NonReadingClientsTakeNothingFromAWellBehavedOne
  Soak.ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers)
set(busy_tests ${long_tests})
list(FILTER busy_tests EXCLUDE REGEX "^SlowClients")
set_tests_properties(${long_tests} PROPERTIES LABELS long)
set_tests_properties(${busy_tests} PROPERTIES PROCESSORS 2)
list(TRANSFORM long_tests APPEND .pg)
list(TRANSFORM busy_tests APPEND .pg)
set_tests_properties(${long_tests} PROPERTIES LABELS "long;postgres")
set_tests_properties(${busy_tests} PROPERTIES PROCESSORS 2)
