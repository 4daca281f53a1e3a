// Every identifier the installer spells by hand is the one the toolchain's SDK headers
// define (this file alone defines them, from the headers, to compare).
#include <initguid.h>
#include <windows.h>
#include <objidl.h>
#include <propkey.h>
#include <propsys.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include "cmd/numir-setup/guids_windows.h"

namespace guids_windows_test {

using namespace numir::setup::guids;

TEST(Guids, EachIsTheSDKsOwn) {
  struct Case {
    const char* name;
    const GUID& ours;
    const GUID& sdk;
  };
  const Case cases[] = {
      {"FOLDERID_ProgramFiles", kFolderProgramFiles, FOLDERID_ProgramFiles},
      {"FOLDERID_ProgramData", kFolderProgramData, FOLDERID_ProgramData},
      {"FOLDERID_CommonPrograms", kFolderCommonPrograms, FOLDERID_CommonPrograms},
      {"FOLDERID_RoamingAppData", kFolderRoamingAppData, FOLDERID_RoamingAppData},
      {"CLSID_ShellLink", kClsidShellLink, CLSID_ShellLink},
      {"IID_IShellLinkW", kIidShellLinkW, IID_IShellLinkW},
      {"IID_IPersistFile", kIidPersistFile, IID_IPersistFile},
      {"IID_IPropertyStore", kIidPropertyStore, IID_IPropertyStore},
      {"PKEY_AppUserModel_ID", kKeyAppUserModelID.fmtid, PKEY_AppUserModel_ID.fmtid},
  };
  for (const auto& c : cases) EXPECT_TRUE(IsEqualGUID(c.ours, c.sdk)) << c.name;
  EXPECT_EQ(kKeyAppUserModelID.pid, PKEY_AppUserModel_ID.pid);
}

}  // namespace guids_windows_test
