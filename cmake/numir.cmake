# numir_component(<name> [DEPS libs...] [TEST_DEPS libs...] [WINE_TESTS] [NO_LIBRARY]
#                 [TEST_DIRS dirs...])
#
# Builds the static library numir_<name> from the directory's *.cpp files, leaving out
# tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and the sources of the other platform
# (*_windows.cpp on the host build, *_host.cpp on the Windows build); with NO_LIBRARY the
# directory builds its own libraries. Tests beside the code become numir_<name>_test,
# registered with CTest; TEST_DIRS adds the tests of the directory's own folders to the same
# suite (a program laid out in folders keeps one suite). On the Windows build a component's tests
# are built and run under Wine only when it says WINE_TESTS (its code is portable and the
# Windows semantics are worth exercising).
# The Windows build's test programs run once under Wine: -O0 is enough for them and much cheaper
# to compile than the programs' -O2 (the shared precompiled header must match, so it gets it too).
# With ld.bfd they stay at -O1: it spends minutes on each large -O0 program's many sections.
# Unoptimised, mingw-w64 g++ 12 emits type_info::operator== out of line, and that copy clashes
# with the static libstdc++'s (see the top CMakeLists.txt): the test programs take the first.
# On the sanitised host build the test programs' own units skip the UBSan checks that cost most
# to compile at -O0 and that ASan covers in its own way or that test code hardly reaches (null,
# alignment, dynamic type, array bounds, pointer overflow, builtins): about half of a test unit's
# compile, as the gtest macros expand into many member calls and loads. The product's units keep
# every check; an inline function a test unit also instantiates may be linked from either.
function(numir_test_options target)
  if(CMAKE_CROSSCOMPILING AND NUMIR_MINGW_LLD_OPTION)
    # -O0 units of 32 sources hold more sections than COFF's 65,535: the big-object format.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O0> -Wa,-mbig-obj)
    target_link_options(${target} PRIVATE -Wl,--allow-multiple-definition)
  elseif(CMAKE_CROSSCOMPILING)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  elseif(NUMIR_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr,alignment,null,bounds,pointer-overflow,builtin)
  endif()
endfunction()

function(numir_component name)
  cmake_parse_arguments(C "WINE_TESTS;NO_LIBRARY" "" "DEPS;TEST_DEPS;TEST_DIRS" ${ARGN})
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
  foreach(d IN LISTS C_TEST_DIRS)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cpp)
    list(APPEND tests ${more})
  endforeach()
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
    numir_test_options(numir_${name}_test)
    if(NOT WIN32)
      # Each gtest suite runs in a process of its own: a position-dependent program starts in
      # about half the time (no relocation pass over a large sanitised binary).
      target_link_options(numir_${name}_test PRIVATE -no-pie)
    endif()
    target_compile_definitions(numir_${name}_test PRIVATE
      NUMIR_SOURCE_DIR=::numir::testpaths::kSourceDir
      NUMIR_SHARED_DIR=::numir::testpaths::kSharedDir
      NUMIR_TEST_DIR=::numir::testpaths::kTestDir)
    # The paths themselves live in one generated source per suite (declared by the shared
    # precompiled header), so that the suite's other compile lines are alike in every clone.
    configure_file(${NUMIR_ROOT}/cmake/test_paths.cpp.in
      ${CMAKE_CURRENT_BINARY_DIR}/numir_${name}_test_paths.cpp @ONLY)
    target_sources(numir_${name}_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/numir_${name}_test_paths.cpp)
    # It differs in every clone, so it is compiled every time: without the test header, which
    # for Windows alone takes seconds to load.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/numir_${name}_test_paths.cpp PROPERTIES
      SKIP_PRECOMPILE_HEADERS ON)
    if(CMAKE_CROSSCOMPILING)
      # Under Wine every process start costs seconds: one run per suite, not per case.
      add_test(NAME numir_${name}_test COMMAND numir_${name}_test --gtest_brief=1)
      set_tests_properties(numir_${name}_test PROPERTIES LABELS ${name})
    else()
      # One test per gtest suite, listed from the program when CTest starts (test_suites.cmake).
      set(include_file ${CMAKE_CURRENT_BINARY_DIR}/numir_${name}_test_include.cmake)
      file(GENERATE OUTPUT ${include_file} CONTENT
"set(NUMIR_SUITES_PROGRAM [==[$<TARGET_FILE:numir_${name}_test>]==])
set(NUMIR_SUITES_COMPONENT ${name})
set(NUMIR_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(NUMIR_SUITES_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/numir_${name}_test_suites.cmake]==])
set(NUMIR_SUITES_TIMEOUT 120)
set(NUMIR_SUITES_BUSY [==[$<TARGET_PROPERTY:numir_${name}_test,NUMIR_BUSY_SUITES>]==])
set(NUMIR_SUITES_INCLUDE [==[${include_file}]==])
include([==[${NUMIR_ROOT}/cmake/test_suites.cmake]==])
")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
    endif()
  endif()
endfunction()

# numir_busy_suites(<component> <Suite>...): host gtest suites that keep about two cores busy
# (traffic through namespaces, sanitised engines on both ends). CTest counts each as two of
# its parallel slots, so that the suites that mostly wait can share the cores without these
# starving one another.
function(numir_busy_suites name)
  if(TARGET numir_${name}_test AND NOT CMAKE_CROSSCOMPILING)
    set_property(TARGET numir_${name}_test APPEND PROPERTY NUMIR_BUSY_SUITES ${ARGN})
  endif()
endfunction()

# numir_source_paths(<target>): a test tool that reads files of the checkout or of the shared
# test data gets NUMIR_SOURCE_DIR and NUMIR_SHARED_DIR as the test suites do, from a generated
# source of its own, so that its compile lines do not name the checkout (the compiler cache
# then serves a clone at another path).
function(numir_source_paths target)
  set(paths ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  configure_file(${NUMIR_ROOT}/cmake/test_paths.cpp.in ${paths} @ONLY)
  target_sources(${target} PRIVATE ${paths})
  target_compile_definitions(${target} PRIVATE NUMIR_SOURCE_DIR=::numir::testpaths::kSourceDir
    NUMIR_SHARED_DIR=::numir::testpaths::kSharedDir)
  target_compile_options(${target} PRIVATE -include ${NUMIR_ROOT}/internal/base/test_paths.h)
endfunction()

# numir_bench(<target>...): benchmark programs, left out of the default build when NUMIR_BENCHES
# is OFF (they remain targets of their own).
function(numir_bench)
  if(NOT NUMIR_BENCHES)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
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

# numir_unity_all(): compiles each target's own C++ sources a few at a time in combined units.
# Most of a file's compile time is spent on the headers it shares with its neighbours, so this
# roughly halves a cold build. CMake's own unity build includes sources by absolute path, which
# would make every clone's units differ for the compiler cache: these units include them
# relative to the checkout. A source with properties of its own (options, definitions) or
# marked SKIP_UNITY_BUILD_INCLUSION is compiled alone.
set(NUMIR_UNITY_BATCH 32 CACHE STRING "Sources per combined unit (0 or 1: no combined units)")

function(numir_unity target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|SHARED_LIBRARY)$")
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(srcs ${target} SOURCES)
  set(batchable)
  set(rest)
  foreach(s IN LISTS srcs)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    set(alone FALSE)
    string(FIND "${abs}" "${NUMIR_ROOT}/" in_tree)
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT abs MATCHES "\\.cpp$" OR NOT in_tree EQUAL 0 OR in_build EQUAL 0)
      set(alone TRUE)
    else()
      foreach(p SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(v ${abs} DIRECTORY ${dir} ${p})
        if(v)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND rest ${abs})
    else()
      list(APPEND batchable ${abs})
    endif()
  endforeach()
  list(LENGTH batchable n)
  if(n LESS 2 OR NUMIR_UNITY_BATCH LESS 2)
    return()
  endif()
  list(SORT batchable)
  set(units)
  set(i 0)
  set(k 0)
  set(text "")
  foreach(abs IN LISTS batchable)
    file(RELATIVE_PATH rel ${NUMIR_ROOT} ${abs})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR i "${i} + 1")
    math(EXPR left "${n} - ${i}")
    math(EXPR full "${i} % ${NUMIR_UNITY_BATCH}")
    if(full EQUAL 0 OR left EQUAL 0)
      set(unit ${CMAKE_BINARY_DIR}/unity/${target}_${k}.cpp)
      # Rewritten only when its list changes, so that a reconfigure rebuilds nothing.
      file(WRITE ${unit}.new "// Generated: sources compiled together.\n${text}")
      file(COPY_FILE ${unit}.new ${unit} ONLY_IF_DIFFERENT)
      file(REMOVE ${unit}.new)
      list(APPEND units ${unit})
      math(EXPR k "${k} + 1")
      set(text "")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${rest} ${units})
  target_include_directories(${target} PRIVATE ${NUMIR_ROOT})
endfunction()

# numir_each_target(<dir> <function>): calls <function>(<target>) for every target of <dir> and
# the directories below it.
function(numir_each_target dir fn)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    cmake_language(CALL ${fn} ${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    numir_each_target(${d} ${fn})
  endforeach()
endfunction()

function(numir_unity_all dir)
  numir_each_target(${dir} numir_unity)
endfunction()

# numir_product_pch_all(): the product's libraries and programs share one precompiled header of
# the headers nearly all of them include. A target that has a header of its own (the test
# programs), options of its own (the test framework, a tool given -include) or no C++ source
# compiles as before.
function(numir_product_pch target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR target STREQUAL numir_product_pch)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  string(FIND "${dir}/" "${NUMIR_ROOT}/" in_tree)
  if(NOT in_tree EQUAL 0)
    return()
  endif()
  foreach(p PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(v ${target} ${p})
    if(v)
      return()
    endif()
  endforeach()
  get_target_property(own ${target} COMPILE_OPTIONS)
  get_target_property(shared numir_product_pch COMPILE_OPTIONS)
  if(NOT "${own}" STREQUAL "${shared}")
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(s IN LISTS srcs)
    if(s MATCHES "\\.(cpp|cc)$")
      target_precompile_headers(${target} REUSE_FROM numir_product_pch)
      return()
    endif()
  endforeach()
endfunction()

function(numir_product_pch_all dir)
  numir_each_target(${dir} numir_product_pch)
endfunction()
