# libFuzzer target for the acceptance document's strict reader. Seeds: testdata/accept-seeds.
numir_fuzz_target(numir_carryaccept_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/accept_fuzz.cpp LIBS numir_carryaccept)
