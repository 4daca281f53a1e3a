#include "internal/windowsdll/security_windows.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace security_windows_test {
using namespace numir;

// What was asked for is what comes back: the owner only when asked, the descriptor always.
TEST(ReadSecurityTest, ReturnsThePartsAskedFor) {
  // An owner of its own: an object made without a descriptor may have none under Wine.
  PSECURITY_DESCRIPTOR made = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &made,
                                                                   nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), made, FALSE};
  HANDLE ev = CreateEventW(&sa, TRUE, FALSE, nullptr);
  LocalFree(made);
  ASSERT_NE(ev, nullptr);
  struct Case {
    const char* name;
    SECURITY_INFORMATION what;
    bool owner;
  };
  const Case cases[] = {
      {"owner", OWNER_SECURITY_INFORMATION, true},
      {"owner and list", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, true},
      {"list alone", DACL_SECURITY_INFORMATION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sec = windowsdll::ReadSecurity(ev, SE_KERNEL_OBJECT, c.what);
    ASSERT_TRUE(sec) << sec.error().String();
    EXPECT_NE(sec->Descriptor(), nullptr);
    EXPECT_EQ(sec->Owner() != nullptr, c.owner);
    if (c.owner) EXPECT_TRUE(IsWellKnownSid(sec->Owner(), WinBuiltinAdministratorsSid));
    // The owner lives in the descriptor: a moved-to value keeps both, the moved-from neither.
    windowsdll::ObjectSecurity moved = std::move(*sec);
    EXPECT_EQ(sec->Descriptor(), nullptr);
    EXPECT_EQ(moved.Owner() != nullptr, c.owner);
  }
  CloseHandle(ev);
}

TEST(ReadSecurityTest, FailsWithTheSystemsCode) {
  auto sec = windowsdll::ReadSecurity(nullptr, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION);
  ASSERT_FALSE(sec);
  EXPECT_EQ(base::OSCode(sec.error()), std::optional<int64_t>(ERROR_INVALID_HANDLE));
}

}  // namespace security_windows_test
