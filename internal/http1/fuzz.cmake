# libFuzzer target for the HTTP/1.1 answer reader (http1). Included by the top level when
# NUMIR_FUZZ is ON, beside internal/base/fuzz.cmake, with the same compiler (clang 16 or
# later and its libFuzzer runtime):
#
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DNUMIR_FUZZ=ON -DNUMIR_TESTS=OFF
#   ninja -C build-fuzz numir_http1_fuzz
#   mkdir -p build-fuzz/http1-corpus
#   build-fuzz/internal/http1/numir_http1_fuzz -max_total_time=60 build-fuzz/http1-corpus \
#       internal/http1/testdata/http1-seeds
set(_numir_fuzz_h1 ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_numir_fuzz_root "${_numir_fuzz_h1}/../.." ABSOLUTE)
set(_numir_fuzz_b ${_numir_fuzz_root}/internal/base)
add_executable(numir_http1_fuzz
  ${_numir_fuzz_h1}/http1_fuzz.cpp
  ${_numir_fuzz_h1}/http1.cpp
  ${_numir_fuzz_b}/http.cpp
  ${_numir_fuzz_b}/context.cpp
  ${_numir_fuzz_b}/sync.cpp
  ${_numir_fuzz_b}/time.cpp
  ${_numir_fuzz_b}/duration.cpp
  ${_numir_fuzz_b}/encoding.cpp
  ${_numir_fuzz_b}/format.cpp
  ${_numir_fuzz_b}/unicode.cpp
  ${_numir_fuzz_b}/unicode_tables.cpp
  ${_numir_fuzz_b}/error.cpp)
target_include_directories(numir_http1_fuzz PRIVATE ${_numir_fuzz_root})
# Boost.Beast is header-only; the parser's own assertions stay on.
target_compile_options(numir_http1_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # As for the JSON target: libstdc++ 12 hides std::expected from clang 16 otherwise.
  target_compile_options(numir_http1_fuzz PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
    -Wno-builtin-macro-redefined)
endif()
find_package(Threads REQUIRED)
target_link_libraries(numir_http1_fuzz PRIVATE Threads::Threads)
target_link_options(numir_http1_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(numir_http1_fuzz PROPERTIES CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/internal/http1)
