# libFuzzer target for the status book's reader and judge. Seeds: testdata/book-seeds.
numir_fuzz_target(numir_serverstatus_book_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/book_fuzz.cpp
  LIBS numir_serverstatus)
