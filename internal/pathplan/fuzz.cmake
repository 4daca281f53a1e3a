# libFuzzer target for the plan memory's file. Seeds: testdata/memory-seeds.
numir_fuzz_target(numir_pathplan_memory_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_fuzz.cpp LIBS numir_pathplan)
