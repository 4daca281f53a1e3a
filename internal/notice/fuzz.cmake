# libFuzzer target for the notice document's reader. Seeds: testdata/*.json.
numir_fuzz_target(numir_notice_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/notice_fuzz.cpp LIBS numir_notice)
