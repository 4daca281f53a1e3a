# libFuzzer target for the preferences file's reader. Seeds: testdata/prefs-seeds.
# prefs.cpp alone, not the app's library.
numir_fuzz_target(numir_app_prefs_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/prefs_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/core/prefs.cpp
  LIBS numir_base_core numir_base_json numir_base_os numir_durable)
