# numir_component(<name> [DEPS libs...] [TEST_DEPS libs...] [WINE_TESTS] [NO_LIBRARY])
#
# Builds the static library numir_<name> from the directory's *.cpp files, leaving out
# tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and the sources of the other platform
# (*_windows.cpp on the host build, *_host.cpp on the Windows build); with NO_LIBRARY the
# directory builds its own libraries. Tests beside the code become numir_<name>_test,
# registered with CTest. On the Windows build a component's tests
# are built and run under Wine only when it says WINE_TESTS (its code is portable and the
# Windows semantics are worth exercising).
function(numir_component name)
  cmake_parse_arguments(C "WINE_TESTS;NO_LIBRARY" "" "DEPS;TEST_DEPS" ${ARGN})
  set(srcs)
  if(NOT C_NO_LIBRARY)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
    if(WIN32)
      list(FILTER srcs EXCLUDE REGEX "_host\\.cpp$")
    else()
      list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
    endif()
    if(srcs)
      add_library(numir_${name} STATIC ${srcs})
      set(scope PUBLIC)
    else()
      add_library(numir_${name} INTERFACE)
      set(scope INTERFACE)
    endif()
    target_include_directories(numir_${name} ${scope} ${NUMIR_ROOT})
    target_link_libraries(numir_${name} ${scope} ${C_DEPS})
  endif()
  # NO_LIBRARY: the directory builds its own libraries; only its tests come from here.

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(WIN32)
    list(FILTER tests EXCLUDE REGEX "_host_test\\.cpp$")
  else()
    list(FILTER tests EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  if(tests AND NUMIR_TESTS AND (NOT CMAKE_CROSSCOMPILING OR C_WINE_TESTS))
    add_executable(numir_${name}_test ${tests})
    if(NOT C_NO_LIBRARY)
      target_link_libraries(numir_${name}_test PRIVATE numir_${name})
    endif()
    target_include_directories(numir_${name}_test PRIVATE ${NUMIR_ROOT})
    target_link_libraries(numir_${name}_test PRIVATE ${C_TEST_DEPS} gmock gtest_main)
    # Every suite shares one precompiled test-framework header.
    target_precompile_headers(numir_${name}_test REUSE_FROM numir_test_pch)
    target_compile_definitions(numir_${name}_test PRIVATE
      NUMIR_SOURCE_DIR=::numir::testpaths::kSourceDir
      NUMIR_SHARED_DIR=::numir::testpaths::kSharedDir
      NUMIR_TEST_DIR=::numir::testpaths::kTestDir)
    # The paths themselves live in one generated source per suite (declared by the shared
    # precompiled header), so that the suite's other compile lines are alike in every clone.
    configure_file(${NUMIR_ROOT}/cmake/test_paths.cpp.in
      ${CMAKE_CURRENT_BINARY_DIR}/numir_${name}_test_paths.cpp @ONLY)
    target_sources(numir_${name}_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/numir_${name}_test_paths.cpp)
    if(CMAKE_CROSSCOMPILING)
      # Under Wine every process start costs seconds: one run per suite, not per case.
      add_test(NAME numir_${name}_test COMMAND numir_${name}_test --gtest_brief=1)
      set_tests_properties(numir_${name}_test PROPERTIES LABELS ${name})
    else()
      gtest_discover_tests(numir_${name}_test
        DISCOVERY_TIMEOUT 120
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${name})
    endif()
  endif()
endfunction()

# numir_program(<target> <output-name> SOURCES ... DEPS ...): a deliverable executable.
function(numir_program target output)
  cmake_parse_arguments(P "GUI" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${P_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
  target_include_directories(${target} PRIVATE ${NUMIR_ROOT})
  target_link_libraries(${target} PRIVATE ${P_DEPS})
  if(WIN32 AND P_GUI)
    target_link_options(${target} PRIVATE -mwindows)
  endif()
endfunction()
