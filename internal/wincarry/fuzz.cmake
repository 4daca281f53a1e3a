# libFuzzer target for the carry fetch's answer reader (answer.cpp over http1's reader),
# the answer cut into reads where the fuzzer chooses. Seeds: testdata/answer-seeds (byte 0
# picks the limit, byte 1 the number of read lengths that follow). The two readers alone:
# the component's lookups and TLS would bring the TLS client.
numir_fuzz_target(numir_wincarry_answer_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/answer_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/answer.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../http1/http1.cpp
  LIBS numir_base_core numir_base_net)
