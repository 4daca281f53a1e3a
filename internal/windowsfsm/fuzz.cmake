# libFuzzer target for the desired-state file's reader. Seeds: testdata/desired-seeds.
numir_fuzz_target(numir_windowsfsm_desired_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/desired_fuzz.cpp LIBS numir_windowsfsm)
