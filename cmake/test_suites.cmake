# Included by CTest (never by the build): registers the tests of a host test program, listed
# from the program itself and written to NUMIR_SUITES_FILE, again only when the program is
# newer than that file.
#
# A suite whose cases live in a host-only test file (a name with "_host" in it: namespaces,
# child processes, real peers) is one test, `<component>/<Suite>`, run as
# `<program> --gtest_filter=<Suite>.*`. So are death tests and the busy suites.
# The other suites are portable: Wine runs each program's portable suites in one process.
# Here they run in batches of up to ten consecutive suites, `<component>/<First>..<Last>`.
# Every sanitised process costs about a seventh of a CPU-second to start and to leak-check at
# exit: one per portable suite was about a fifth of the host run's CPU time.
# A single suite or case still runs alone with `<program> --gtest_filter=<Suite>.<Case>`.
#
# Inputs: NUMIR_SUITES_PROGRAM, NUMIR_SUITES_COMPONENT, NUMIR_SUITES_DIR (working directory),
# NUMIR_SUITES_FILE, NUMIR_SUITES_TIMEOUT (seconds allowed for the listing), NUMIR_SUITES_BUSY
# (suites that count as two processors, numir_busy_suites) and NUMIR_SUITES_INCLUDE (the file
# that sets these).

# Appends to the variable named `out` the test `name` running the cases of `filter`; `extra`:
# more test properties.
function(numir_suite_test out name filter extra)
  set(text "${${out}}")
  string(APPEND text
    "add_test([==[${name}]==] [==[${NUMIR_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${NUMIR_SUITES_DIR}]==]"
    " LABELS ${NUMIR_SUITES_COMPONENT}${extra})\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(numir_write_suites)
  set(listing "${NUMIR_SUITES_FILE}.json")
  file(REMOVE "${listing}")
  execute_process(
    COMMAND "${NUMIR_SUITES_PROGRAM}" --gtest_list_tests "--gtest_output=json:${listing}"
    WORKING_DIRECTORY "${NUMIR_SUITES_DIR}"
    TIMEOUT ${NUMIR_SUITES_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing}")
    message(FATAL_ERROR "Listing the cases of ${NUMIR_SUITES_PROGRAM} failed (${result}):\n${output}${errors}")
  endif()
  file(READ "${listing}" json)
  string(JSON count LENGTH "${json}" testsuites)
  set(script "")
  set(batch)
  set(batch_filter "")
  set(batch_size 10)
  # Suites that run alone do not cut a batch; a trailing empty pass flushes the last one.
  foreach(i RANGE 0 ${count})
    set(alone FALSE)
    if(i LESS count)
      string(JSON one GET "${json}" testsuites ${i})
      string(JSON suite GET "${one}" name)
      string(JSON cases LENGTH "${one}" testsuite)
      math(EXPR last_case "${cases} - 1")
      foreach(c RANGE 0 ${last_case})
        string(JSON file GET "${one}" testsuite ${c} file)
        get_filename_component(file "${file}" NAME)
        if(file MATCHES "_host")
          set(alone TRUE)
        endif()
      endforeach()
      list(FIND NUMIR_SUITES_BUSY "${suite}" at)  # (CTest sets no policies: no IN_LIST)
      if(at GREATER -1 OR suite MATCHES "DeathTest$")
        set(alone TRUE)
      endif()
    endif()
    list(LENGTH batch n)
    if(n GREATER 0 AND (i EQUAL count OR (NOT alone AND n EQUAL batch_size)))
      list(GET batch 0 first)
      if(n EQUAL 1)
        set(name "${NUMIR_SUITES_COMPONENT}/${first}")
      else()
        list(GET batch -1 final)
        set(name "${NUMIR_SUITES_COMPONENT}/${first}..${final}")
      endif()
      numir_suite_test(script "${name}" "${batch_filter}" "")
      set(batch)
      set(batch_filter "")
    endif()
    if(i EQUAL count)
      break()
    endif()
    if(alone)
      set(extra "")
      if(at GREATER -1)
        set(extra " PROCESSORS 2")
      endif()
      numir_suite_test(script "${NUMIR_SUITES_COMPONENT}/${suite}" "${suite}.*" "${extra}")
    else()
      list(APPEND batch "${suite}")
      if(batch_filter STREQUAL "")
        set(batch_filter "${suite}.*")
      else()
        string(APPEND batch_filter ":${suite}.*")
      endif()
    endif()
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
