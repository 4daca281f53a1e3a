# Read by CTest after the suites are listed: the cases against the reference daemon need the
# fixture test that builds it.
if(TEST "awgdevice/Reference/Reference")
  set_tests_properties("awgdevice/Reference/Reference" PROPERTIES FIXTURES_REQUIRED awgdevice_reference_peer)
endif()
