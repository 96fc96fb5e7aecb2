# Run by CTest after the discovered tests are added (see CMakeLists.txt): marks the long
# test (and its PostgreSQL copy), so `ctest -LE long` leaves it out of a quick run.
set(long_tests Soak.ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers)
set_tests_properties(${long_tests} PROPERTIES LABELS long)
list(TRANSFORM long_tests APPEND .pg)
set_tests_properties(${long_tests} PROPERTIES LABELS "long;postgres")
