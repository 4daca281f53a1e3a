# libFuzzer target for the firewall: an intent decoded from bytes, compiled and installed
# into the stand-in platform, judged against the oracle. Seeds: testdata/firewall-seeds.
numir_fuzz_target(numir_windowswfp_firewall_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/firewall_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakefwp/fakefwp.cpp
  LIBS numir_windowswfp)
