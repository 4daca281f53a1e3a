# Included by CTest (never by the build): registers one test per gtest test suite of a host
# test program, `<component>/<Suite>`, run as `<program> --gtest_filter=<Suite>.*`. The list
# is read from the program itself and written to NUMIR_SUITES_FILE, again only when the
# program is newer than that file.
#
# One process per suite, not per case: every sanitised process costs a few tenths of a
# CPU-second to start and to leak-check at exit, and per case that was over half of the CPU
# time of the host run.
# Cases of one suite run in one process, as gtest runs them anyway (and as Wine runs whole
# programs). A single case still runs alone with `<program> --gtest_filter=<Suite>.<Case>`.
#
# Inputs: NUMIR_SUITES_PROGRAM, NUMIR_SUITES_COMPONENT, NUMIR_SUITES_DIR (working directory),
# NUMIR_SUITES_FILE, NUMIR_SUITES_TIMEOUT (seconds allowed for the listing), NUMIR_SUITES_BUSY
# (suites that count as two processors, numir_busy_suites) and NUMIR_SUITES_INCLUDE (the file
# that sets these).

function(numir_write_suites)
  execute_process(
    COMMAND "${NUMIR_SUITES_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${NUMIR_SUITES_DIR}"
    TIMEOUT ${NUMIR_SUITES_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${NUMIR_SUITES_PROGRAM} failed (${result}):\n${output}${errors}")
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  foreach(line IN LISTS lines)
    # Suite lines are not indented and end in a dot (a typed suite adds "  # TypeParam = ...").
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(script "")
  foreach(suite IN LISTS suites)
    set(test "${NUMIR_SUITES_COMPONENT}/${suite}")
    set(busy "")
    list(FIND NUMIR_SUITES_BUSY "${suite}" at)  # (CTest sets no policies: no IN_LIST)
    if(at GREATER -1)
      set(busy " PROCESSORS 2")
    endif()
    string(APPEND script
      "add_test([==[${test}]==] [==[${NUMIR_SUITES_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${NUMIR_SUITES_DIR}]==]"
      " LABELS ${NUMIR_SUITES_COMPONENT}${busy})\n")
  endforeach()
  file(WRITE "${NUMIR_SUITES_FILE}" "${script}")
endfunction()

if(NOT EXISTS "${NUMIR_SUITES_PROGRAM}")
  add_test("${NUMIR_SUITES_COMPONENT}/NOT_BUILT" "${NUMIR_SUITES_PROGRAM}")
  return()
endif()
if(NOT EXISTS "${NUMIR_SUITES_FILE}" OR NOT "${NUMIR_SUITES_FILE}" IS_NEWER_THAN "${NUMIR_SUITES_PROGRAM}"
   OR NOT "${NUMIR_SUITES_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}"
   OR NOT "${NUMIR_SUITES_FILE}" IS_NEWER_THAN "${NUMIR_SUITES_INCLUDE}")
  numir_write_suites()
endif()
include("${NUMIR_SUITES_FILE}")
