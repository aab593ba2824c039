# Read by CTest after the end-to-end tests are found (tests/CMakeLists.txt),
# to give two groups of them what they need beyond the rest.
foreach(test IN LISTS end_to_end_tests_TESTS)
  # Those that read parts of 2 GiB carry the label "slow", so that
  # `ctest -LE slow` (the quick preset) can leave them out.
  if(test MATCHES "^TwoGigabyteLimit\\.")
    set_tests_properties(${test} PROPERTIES TIMEOUT 600 LABELS slow)
  # The test that counts the pages the system writes to disk runs alone:
  # another test's writes, or the writeback they start, would be counted
  # with romlink's.
  elseif(test STREQUAL "Replacement.AnOldOutputStillInTheCacheIsNotWrittenToDisk")
    set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
