// The system's checks on this suite's own program, which carries a version resource and no
// signature.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {
namespace authenticode_windows_test {

using base::testing::ErrIs;
using base::testing::IsOk;

std::string SelfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return base::WideToUTF8(buf);
}

TEST(Authenticode, OwnProgram) {
  Authenticode a;
  auto version = a.FileVersion(SelfPath());
  ASSERT_THAT(version, IsOk());
  EXPECT_EQ(*version, "2.1.0");

  auto signer = a.CheckSignature(SelfPath());
  ASSERT_FALSE(signer);
  EXPECT_THAT(signer, ErrIs(ErrNotSigned));
  EXPECT_EQ(signer.error().message(), "file is not signed (0x800B0100)");

  auto missing = a.FileVersion(SelfPath() + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("no version resource: ")) << missing.error().message();
}

TEST(Authenticode, UnsignedInstallerIsRefusedBeforeLaunch) {
  auto hashed = hashFile(SelfPath());
  ASSERT_THAT(hashed, IsOk());
  Manifest m;
  m.URL = "https://" + std::string(UpdateHost()) + "/download/windows/a.exe";
  m.SHA256 = hashed->Hex;
  m.Size = hashed->Bytes;
  m.Version = "2.1.0";
  auto st = VerifyAndLaunch(SelfPath(), "2.0.8", nullptr, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update refused at signature: file is not signed (0x800B0100)");
  // The file was held with read sharing only while it was checked; it is free again now.
  EXPECT_THAT(hashFile(SelfPath()), IsOk());
}

}  // namespace authenticode_windows_test
}  // namespace numir::winupdate
