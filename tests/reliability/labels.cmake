# Run by CTest after the discovered tests are added (see CMakeLists.txt): marks the long
# test (and its PostgreSQL copy), so `ctest -LE long` leaves it out of a quick run.
set(long_tests Soak.ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers)
set_tests_properties(${long_tests} PROPERTIES LABELS long)
list(TRANSFORM long_tests APPEND .pg)
set_tests_properties(${long_tests} PROPERTIES LABELS "long;postgres")

# The slow-readers test holds a thousand connections and keeps two cores busy, and its
# well-behaved client is held to the service's own rule: a connection that takes nothing for
# a second while the budget is full is reset. Beside the whole suite the test failed twice
# with its client's connection lost (the likeliest reading: the starved client went a second
# without reading). Two of ctest's slots were not enough once browsers ran beside it (it
# failed twice more), so it runs alone: ten seconds of the suite's time.
set(busy_tests SlowReaders.NonReadingClientsTakeNothingFromAWellBehavedOne)
set_tests_properties(${busy_tests} PROPERTIES RUN_SERIAL TRUE)
list(TRANSFORM busy_tests APPEND .pg)
set_tests_properties(${busy_tests} PROPERTIES RUN_SERIAL TRUE)
