# Run by CTest after the discovered tests are added (see CMakeLists.txt): marks the long
# tests (and their PostgreSQL copies), so `ctest -LE long` leaves them out of a quick run.
set(long_tests
  SlowReaders.NonReadingClientsTakeNothingFromAWellBehavedOne
  Soak.ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers)
set_tests_properties(${long_tests} PROPERTIES LABELS long)
list(TRANSFORM long_tests APPEND .pg)
set_tests_properties(${long_tests} PROPERTIES LABELS "long;postgres")
