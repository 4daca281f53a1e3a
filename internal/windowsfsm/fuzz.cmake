# libFuzzer target for the desired-state file's reader. Seeds: testdata/desired-seeds.
# desired.cpp alone, not the machine's library: that would bring the whole data plane.
numir_fuzz_target(numir_windowsfsm_desired_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desired_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/desired.cpp
  LIBS numir_base_core numir_base_json numir_base_os numir_durable)
