# cmake -DPYTHON=python3 -DDIR=tools/genlimits -DOUT=dir -P check.cmake
# Runs the generator on the small tor-format fixture and compares its output byte for
# byte with the expected files.
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND "${PYTHON}" "${DIR}/genlimits.py" --geoip "${DIR}/testdata/geoip" --geoip6 "${DIR}/testdata/geoip6"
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
