# libFuzzer target for the server catalogue's strict reader. Seeds: testdata/catalogue-seeds.
numir_fuzz_target(numir_serverdir_catalogue_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/document.cpp
  LIBS numir_base_core numir_base_json numir_signing)
