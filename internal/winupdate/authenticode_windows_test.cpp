// The system's checks on this suite's own program, which carries a version resource and no
// signature.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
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

// A copy signed by "Other" under a root this computer does not trust, made by the build with
// osslsigncode when it is installed. Windows refuses the root; Wine's trust check accepts any
// root, so there the signer reader is what is checked.
TEST(Authenticode, SignedByAnother) {
  std::string self = SelfPath();
  std::string signed_copy = base::Join(base::Dir(self), "signed-other.exe");
  if (!base::Stat(signed_copy)) GTEST_SKIP() << "no signed copy: osslsigncode was not installed at build time";
  Authenticode a;
  auto signer = a.CheckSignature(signed_copy);
  if (!signer) {
    EXPECT_EQ(signer.error().message(),
              "the signing certificate does not lead to a root this computer trusts (0x800B0109)");
    return;
  }
  EXPECT_EQ(signer->Organization, "Other");
  EXPECT_FALSE(signer->Timestamped);

  auto hashed = hashFile(signed_copy);
  ASSERT_THAT(hashed, IsOk());
  Manifest m;
  m.URL = "https://" + std::string(UpdateHost()) + "/download/windows/a.exe";
  m.SHA256 = hashed->Hex;
  m.Size = hashed->Bytes;
  m.Version = "2.1.0";
  EXPECT_EQ(Verify(signed_copy, "2.0.8", &a, m).error().message(),
            "update refused at publisher: signed by \"Other\", not " + base::Quote(ExpectedPublisher()));
}

}  // namespace authenticode_windows_test
}  // namespace numir::winupdate
