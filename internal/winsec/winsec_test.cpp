#include "internal/winsec/winsec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace winsec_test {

using namespace numir;
using namespace numir::winsec;
using base::testing::IsOk;
using ::testing::HasSubstr;

// The stock access lists of a clean Windows 10/11, entry for entry as icacls prints them.
constexpr std::string_view kTI = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::string kDriveRoot =
    "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464G:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"
    "(A;OICI;0x1200a9;;;BU)(A;OICIIO;0x1301bf;;;AU)(A;;0x4;;;AU)";
const std::string kProgramFiles =
    "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464G:SYD:PAI"
    "(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    "(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    "(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
    "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
const std::string kProgramData =
    "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
constexpr std::string_view kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kDownloads = "O:S-1-5-21-1004336348-1177238915-682003330-1001D:AI(A;OICIID;FA;;;SY)"
                               "(A;OICIID;FA;;;BA)(A;OICIID;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)";

Descriptor SD(const std::string& sddl) {
  auto d = ParseSDDL(sddl);
  EXPECT_THAT(d, IsOk()) << sddl;
  return d ? *d : Descriptor{};
}

TEST(SDDL, ReadsWhatTheSystemWrites) {
  Descriptor d = SD(kProgramFiles);
  EXPECT_EQ(d.owner, kTI);
  EXPECT_EQ(d.group, kSystem);
  EXPECT_TRUE(d.dacl_present);
  EXPECT_TRUE(d.dacl_protected);
  ASSERT_EQ(d.dacl.size(), 11u);
  EXPECT_EQ(d.dacl[1], (Ace{AceType::kAllow, kContainerInherit | kInheritOnly, kGenericAll, std::string(kTI)}));
  EXPECT_EQ(d.dacl[7], (Ace{AceType::kAllow, kObjectInherit | kContainerInherit | kInheritOnly,
                            kGenericRead | kGenericExecute, std::string(kUsers)}));
  Descriptor pipe = SD("O:SYG:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;0x12019b;;;IU)S:(ML;;NW;;;LW)");
  EXPECT_EQ(pipe.dacl[0].type, AceType::kDeny);
  EXPECT_EQ(pipe.dacl[0].sid, kNetwork);
  EXPECT_EQ(pipe.dacl[2].mask, 0x12019bu);
  EXPECT_FALSE(SD("O:BAD:NO_ACCESS_CONTROL").dacl_present);
  // A machine-relative alias stays as written, and so is nobody this package trusts.
  EXPECT_EQ(SD("O:LAD:(A;;FA;;;LA)").owner, "LA");

  const char* bad[] = {"D:(XA;;FA;;;WD;(Member_of {SID(BA)}))", "D:(A;;FA;;;)", "D:(A;;QQ;;;WD)",
                       "D:(A;ZZ;FA;;;WD)", "D:(A;;FA;;;WD", "D:(OA;;RP;bf967a0a-0de6-11d0-a285-00aa003049e2;;WD)",
                       "X:SY"};
  for (const char* s : bad) EXPECT_FALSE(ParseSDDL(s).has_value()) << s;
}

// What a new child gets from its parent, as the system documents it: CREATOR OWNER becomes the
// owner, generic rights are mapped, inherit-only entries take effect one level down.
TEST(SDDL, InheritanceFollowsTheParent) {
  Descriptor pf = SD(kProgramFiles);
  Descriptor folder = Inherit(pf, true, kAdministrators);
  Descriptor file = Inherit(folder, false, kAdministrators);
  auto effective = [](const Descriptor& d, std::string_view sid) {
    uint32_t m = 0;
    for (const Ace& a : d.dacl) {
      if (a.sid == sid && !(a.flags & kInheritOnly) && a.type == AceType::kAllow) m |= a.mask;
    }
    return m;
  };
  EXPECT_EQ(effective(folder, kUsers), 0x1200a9u);
  EXPECT_EQ(effective(folder, kAdministrators), kFileAll);  // the CREATOR OWNER entry too
  EXPECT_EQ(effective(folder, kCreatorOwner), 0u);
  EXPECT_EQ(effective(file, kUsers), 0x1200a9u);
  EXPECT_EQ(effective(file, kTI), 0u);  // container-inherit only: not on files
  // Authenticated Users' inherit-only Modify on the drive applies to a folder made there.
  Descriptor made = Inherit(SD(kDriveRoot), true, kUser);
  EXPECT_EQ(effective(made, kAuthenticatedUsers), 0x1301bfu);
  EXPECT_EQ(effective(SD(kDriveRoot), kAuthenticatedUsers), kAppendData);
}

TEST(Access, TokensOfADesktopSession) {
  Descriptor data = SD("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  Token user = StandardUser(kUser);
  EXPECT_TRUE(AccessAllowed(data, user, kGenericRead, kFileMapping));
  EXPECT_FALSE(AccessAllowed(data, user, kWriteData, kFileMapping));
  EXPECT_FALSE(AccessAllowed(data, FilteredAdmin(kUser), kWriteData, kFileMapping));
  EXPECT_TRUE(AccessAllowed(data, ElevatedAdmin(kUser), kFileAll, kFileMapping));
  // A deny entry meets a deny-only group; an allow entry does not.
  Descriptor denied = SD("D:(D;;FA;;;BA)(A;;FA;;;BU)");
  EXPECT_FALSE(AccessAllowed(denied, FilteredAdmin(kUser), kReadData, kFileMapping));
  EXPECT_TRUE(AccessAllowed(denied, user, kReadData, kFileMapping));
  // The owner may always read and change the access list, whatever it says.
  Descriptor owned = SD(std::string("O:") + std::string(kUser) + "D:P(A;;FA;;;SY)");
  EXPECT_TRUE(AccessAllowed(owned, user, kReadControl | kWriteDAC, kFileMapping));
  EXPECT_FALSE(AccessAllowed(owned, user, kWriteData, kFileMapping));
}

// The install check over the stock folders: where an administrator would put the program, and
// where a user could have put it.
TEST(ProgramImage, StockFolders) {
  Descriptor root = SD(kDriveRoot), pf = SD(kProgramFiles), pd = SD(kProgramData), dl = SD(kDownloads);
  Descriptor numir = Inherit(pf, true, kAdministrators);
  Descriptor made_by_user = Inherit(root, true, kUser);
  Descriptor made_by_admin = Inherit(root, true, kAdministrators);
  Descriptor users_pd_folder = Inherit(pd, true, kUser);
  Descriptor users_profile = SD(std::string("O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") +
                                std::string(kUser) + ")");
  Descriptor users = SD("O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;WD)");
  auto chain = [](std::vector<std::pair<std::string, Descriptor>> folders, std::string_view owner) {
    std::vector<PathLevel> out;
    const auto& [dir, sd] = folders.front();
    out.push_back({dir + "\\numir-windows-service.exe", Inherit(sd, false, owner)});
    for (auto& [p, d] : folders) out.push_back({p, d});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<PathLevel> levels;
    const char* refused;  // null: safe; else the level named in the refusal
  };
  const Case cases[] = {
      {"Program Files", chain({{"C:\\Program Files\\NUMIR", numir}, {"C:\\Program Files", pf}, {"C:\\", root}},
                              kAdministrators),
       nullptr},
      {"a folder under C:\\ made by a user",
       chain({{"C:\\Tools", made_by_user}, {"C:\\", root}}, kAdministrators),
       "C:\\Tools\\numir-windows-service.exe"},
      // Authenticated Users' inherited Modify on a folder an administrator made at the root.
      {"a folder under C:\\ made by an administrator",
       chain({{"C:\\Tools", made_by_admin}, {"C:\\", root}}, kAdministrators),
       "C:\\Tools\\numir-windows-service.exe"},
      {"Downloads",
       chain({{"C:\\Users\\u\\Downloads", dl}, {"C:\\Users\\u", users_profile}, {"C:\\Users", users}, {"C:\\", root}},
             kUser),
       "C:\\Users\\u\\Downloads\\numir-windows-service.exe"},
      {"a folder a user made in ProgramData",
       chain({{"C:\\ProgramData\\Tools", users_pd_folder}, {"C:\\ProgramData", pd}, {"C:\\", root}}, kAdministrators),
       "C:\\ProgramData\\Tools"},
      // The program straight in ProgramData: any user may add a file beside it there.
      {"ProgramData itself", chain({{"C:\\ProgramData", pd}, {"C:\\", root}}, kAdministrators), "C:\\ProgramData"},
  };
  for (const auto& c : cases) {
    auto st = ProgramIsProtected(c.levels);
    if (!c.refused) {
      EXPECT_THAT(st, IsOk()) << c.what;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_THAT(st.error().message(),
                HasSubstr(std::string(c.refused) + " may be changed by an account that is not an administrator ("))
        << c.what;
  }
}

// Each right that lets an account swap the program, on the level where it matters.
TEST(ProgramImage, RightsByLevel) {
  Descriptor root = SD(kDriveRoot), pf = SD(kProgramFiles);
  Descriptor numir = Inherit(pf, true, kAdministrators);
  struct Case {
    const char* what;
    size_t level;  // 0 the file, 1 its folder, 2 Program Files
    std::string entry;
    bool safe;
  };
  const Case cases[] = {
      {"users may add a subfolder to Program Files", 2, "(A;;0x4;;;BU)", true},
      {"users may add a file to Program Files", 2, "(A;;0x2;;;BU)", true},
      {"users may delete children of Program Files", 2, "(A;;0x40;;;BU)", false},
      {"users may delete Program Files", 2, "(A;;SD;;;BU)", false},
      {"users may rewrite Program Files' list", 2, "(A;;WD;;;BU)", false},
      {"users may take Program Files", 2, "(A;;WO;;;BU)", false},
      {"generic write on Program Files", 2, "(A;;GW;;;AU)", false},
      {"inherit-only full control on Program Files", 2, "(A;OICIIO;FA;;;AU)", true},
      {"users may add a file beside the program", 1, "(A;;0x2;;;BU)", false},
      {"users may add a subfolder beside the program", 1, "(A;;0x4;;;BU)", false},
      {"users may write the program", 0, "(A;;0x2;;;BU)", false},
      {"users may append to the program", 0, "(A;;0x4;;;BU)", false},
      {"users may read and run the program", 0, "(A;;0x1200a9;;;BU)", true},
      {"a deny entry does not excuse a grant", 0, "(D;;FA;;;BU)(A;;FW;;;BU)", false},
  };
  for (const auto& c : cases) {
    std::vector<PathLevel> levels = {{"C:\\Program Files\\NUMIR\\numir-windows-service.exe",
                                      Inherit(numir, false, kAdministrators)},
                                     {"C:\\Program Files\\NUMIR", numir},
                                     {"C:\\Program Files", pf},
                                     {"C:\\", root}};
    auto extra = SD("D:" + c.entry);
    auto& dacl = levels[c.level].sd.dacl;
    dacl.insert(dacl.begin(), extra.dacl.begin(), extra.dacl.end());
    EXPECT_EQ(ProgramIsProtected(levels).has_value(), c.safe) << c.what;
  }
  // A level without an access list, or owned by a user, is refused whatever it grants.
  std::vector<PathLevel> open = {{"C:\\x.exe", SD("O:BAD:NO_ACCESS_CONTROL")}, {"C:\\", root}};
  EXPECT_FALSE(ProgramIsProtected(open).has_value());
}

}  // namespace winsec_test
