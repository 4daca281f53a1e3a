# Read by CTest after the suite's cases are discovered: the cases against the reference
# daemon need the fixture test that builds it.
foreach(t IN LISTS numir_awgdevice_test_TESTS)
  if(t MATCHES "^Reference/")
    set_tests_properties("${t}" PROPERTIES FIXTURES_REQUIRED awgdevice_reference_peer)
  endif()
endforeach()
