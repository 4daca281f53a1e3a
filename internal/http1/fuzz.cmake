# libFuzzer target for the HTTP/1.1 answer reader (http1). Included by the top level when
# NUMIR_FUZZ is ON, beside internal/base/fuzz.cmake, with the same compiler (clang 16 or
# later and its libFuzzer runtime):
#
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DNUMIR_FUZZ=ON -DNUMIR_TESTS=OFF
#   ninja -C build-fuzz numir_http1_fuzz
#   mkdir -p build-fuzz/http1-corpus
#   build-fuzz/internal/http1/numir_http1_fuzz -max_total_time=60 build-fuzz/http1-corpus \
#       internal/http1/testdata/http1-seeds
# http1.cpp alone: the library's TLS exchange would bring the TLS client.
numir_fuzz_target(numir_http1_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http1_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/http1.cpp
  LIBS numir_base_core numir_base_net)
set_target_properties(numir_http1_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/internal/http1)
