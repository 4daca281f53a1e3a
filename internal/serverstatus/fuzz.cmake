# libFuzzer target for the status book's reader and judge. Seeds: testdata/book-seeds.
numir_fuzz_target(numir_serverstatus_book_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/book_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/book.cpp ${CMAKE_CURRENT_LIST_DIR}/judge.cpp
  LIBS numir_base_core numir_base_json numir_base_crypto numir_durable)
