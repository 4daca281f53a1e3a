# libFuzzer target for the update manifest's reader. Seeds: testdata/manifest-seeds.
# manifest.cpp and url.cpp alone, not the update client: that would bring TLS and HTTP.
numir_fuzz_target(numir_winupdate_manifest_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  LIBS numir_base_core numir_base_json numir_base_os numir_base_net)
target_compile_definitions(numir_winupdate_manifest_fuzz PRIVATE NUMIR_UPDATE_HOST="${NUMIR_UPDATE_HOST}"
  NUMIR_UPDATE_PUBLISHER="${NUMIR_UPDATE_PUBLISHER}")
