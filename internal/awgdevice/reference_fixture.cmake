# Read by CTest after the suites are listed (NUMIR_SUITES_FILE is the list's file): the cases
# against the reference daemon need the fixture test that builds it. CTest sets no policies,
# so the test's presence is read from the list rather than asked with if(TEST).
if(DEFINED NUMIR_SUITES_FILE AND EXISTS "${NUMIR_SUITES_FILE}")
  file(STRINGS "${NUMIR_SUITES_FILE}" reference_lines REGEX "add_test\\(\\[==\\[awgdevice/Reference/Reference\\]==\\]")
  if(reference_lines)
    set_tests_properties("awgdevice/Reference/Reference" PROPERTIES FIXTURES_REQUIRED awgdevice_reference_peer)
  endif()
endif()
