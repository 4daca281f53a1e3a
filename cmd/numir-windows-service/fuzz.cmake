# libFuzzer target for the site configuration's reader. Seeds: testdata/siteconfig-seeds.
# siteconfig.cpp alone, with the file's ownership check stubbed: the service's library would
# bring the whole tree.
numir_fuzz_target(numir_service_siteconfig_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/siteconfig_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/siteconfig.cpp
  LIBS numir_base_core numir_base_json numir_base_os numir_durable)
