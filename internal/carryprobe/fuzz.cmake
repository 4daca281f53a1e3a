# libFuzzer target for the carry probe's DNS answers (dns.cpp). Seeds: testdata/dns-seeds.
numir_fuzz_target(numir_carryprobe_dns_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dns.cpp LIBS numir_base_core numir_base_net)
