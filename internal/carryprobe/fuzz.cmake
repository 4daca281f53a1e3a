# libFuzzer target for the carry probe's DNS answers (dns.cpp). Seeds: testdata/dns-seeds.
numir_fuzz_target(numir_carryprobe_dns_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_fuzz.cpp LIBS numir_carryprobe)
