# libFuzzer target for the update manifest's reader. Seeds: testdata/manifest-seeds.
numir_fuzz_target(numir_winupdate_manifest_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_fuzz.cpp LIBS numir_winupdate)
