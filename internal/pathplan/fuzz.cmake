# libFuzzer target for the plan memory's file. Seeds: testdata/memory-seeds.
numir_fuzz_target(numir_pathplan_memory_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp ${CMAKE_CURRENT_LIST_DIR}/profile.cpp LIBS numir_base_core numir_base_json)
