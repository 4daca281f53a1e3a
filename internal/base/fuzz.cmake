# libFuzzer target for the JSON reader, writer and record codec. Included by the top
# level when NUMIR_FUZZ is ON. Needs clang 16 or later with its libFuzzer runtime
# (Debian: clang-16 libclang-rt-16-dev): clang 14 cannot compile libstdc++ 12's
# std::expected, which every base header uses.
#
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DNUMIR_FUZZ=ON -DNUMIR_TESTS=OFF
#   ninja -C build-fuzz numir_json_fuzz
#   mkdir -p build-fuzz/json-corpus
#   build-fuzz/internal/base/numir_json_fuzz -max_total_time=60 build-fuzz/json-corpus \
#       ../shared/testdata/jsontestsuite/test_parsing ../shared/testdata/jsontestsuite/test_transform
#
# Everything declared after this point is compiled with coverage instrumentation and the
# sanitizers, and a target made by numir_fuzz_target(<name> SOURCES <files> LIBS <libraries>)
# adds libFuzzer's main. A target compiles the few files of its component that its input
# reaches and links base and the small libraries those call: linking the whole component would
# build every library it pulls in, instrumented (the catalogue's reader once built all of fleet).
# Assertions stay on (Boost.Beast's among them: the fuzzers must reach what a test build
# would abort on), line tables are all a report needs, and -O1 compiles the dozen targets'
# libraries in a good deal less time than -O2.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -Wno-unknown-warning-option)
add_link_options(-fsanitize=address,undefined)
# clang stamps a precompiled header with its build time unless told not to, and ccache hashes
# the header's bytes: without this no fuzz unit is ever found in the cache.
add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 hides std::expected unless __cpp_concepts reads 202002L (see below).
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
    -Wno-builtin-macro-redefined)
endif()
function(numir_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${NUMIR_ROOT})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

numir_fuzz_target(numir_json_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp LIBS numir_base_json)
set_target_properties(numir_json_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/internal/base)
