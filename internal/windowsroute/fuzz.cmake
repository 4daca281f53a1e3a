# libFuzzer target for the route ledger's reader. Seeds: testdata/ledger-seeds (the files of
# testdata/ledger.txt).
numir_fuzz_target(numir_windowsroute_ledger_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ledger_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ledger.cpp ${CMAKE_CURRENT_LIST_DIR}/plan.cpp
  LIBS numir_base_core numir_base_json numir_base_crypto numir_base_os numir_base_net numir_durable
  numir_splitcore)
