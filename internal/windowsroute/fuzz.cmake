# libFuzzer target for the route ledger's reader. Seeds: testdata/ledger-seeds (the files of
# testdata/ledger.txt).
numir_fuzz_target(numir_windowsroute_ledger_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ledger_fuzz.cpp
  LIBS numir_windowsroute)
