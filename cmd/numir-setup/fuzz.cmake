# libFuzzer target for the installer's payload manifest. Seeds: testdata/payload-seeds.
# payload.cpp alone, with the image's resources stubbed: the installer's library would bring
# the toolkit.
numir_fuzz_target(numir_setup_payload_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/payload_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/payload.cpp
  LIBS numir_base_core numir_base_crypto numir_windowsdll)
