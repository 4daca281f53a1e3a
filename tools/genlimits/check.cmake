# cmake -DPYTHON=python3 -DDIR=tools/genlimits -DOUT=dir -P check.cmake
# Runs the generator on the small fixture in the registry package's format and compares
# its output byte for byte with the expected files.
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND "${PYTHON}" "${DIR}/genlimits.py" --v4 "${DIR}/testdata/asn-country-ipv4.csv" --v6 "${DIR}/testdata/asn-country-ipv6.csv"
          --out "${OUT}" --version 1.0-test
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "genlimits.py failed: ${rc}")
endif()
foreach(name IN ITEMS ru-registry-v4.txt ru-registry-v6.txt)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUT}/${name}" "${DIR}/testdata/want/${name}"
                  RESULT_VARIABLE diff)
  if(NOT diff EQUAL 0)
    message(FATAL_ERROR "${name} differs from testdata/want/${name}")
  endif()
endforeach()

# Only the pinned package is read: any other tarball is refused before a list is written.
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND "${PYTHON}" "${DIR}/genlimits.py" --tarball "${DIR}/testdata/asn-country-ipv4.csv" --out "${OUT}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "not the pinned @ip-location-db/asn-country@" OR EXISTS "${OUT}/ru-registry-v4.txt")
  message(FATAL_ERROR "an unpinned tarball was not refused: ${rc} ${err}")
endif()
