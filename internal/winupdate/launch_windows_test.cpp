// The launch's hold on the installer's file, under the system's sharing rules: nothing renames,
// deletes or rewrites the file from before its verification until the started installer holds
// its own image, or the bounded wait after the start ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/winupdate/launch_internal.h"
#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {
namespace launch_windows_test {

using base::testing::IsOk;

std::string SelfDir() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return base::Dir(base::WideToUTF8(buf));
}

// A signature and a version as the update's own would have them, and a hook run during the check.
class Accepting : public SignatureVerifier {
 public:
  std::function<void()> during;
  base::Result<Signer> CheckSignature(std::string_view) override {
    if (during) during();
    return Signer{std::string(ExpectedPublisher()), true, true};
  }
  base::Result<std::string> FileVersion(std::string_view) override { return std::string("2.1.0"); }
};

struct Installer {
  std::string dir, path;
  Manifest m;
};

// A copy of the child program in a folder of its own, with the manifest that matches it.
Installer CopyChild() {
  Installer in;
  auto dir = base::MkdirTemp("", "launch-*");
  EXPECT_THAT(dir, IsOk());
  in.dir = *dir;
  in.path = base::Join(in.dir, "numir-setup.exe");
  auto bytes = base::ReadFile(base::Join(SelfDir(), "numir_winupdate_child.exe"));
  EXPECT_THAT(bytes, IsOk());
  EXPECT_THAT(base::WriteFile(in.path, *bytes, 0755), IsOk());
  auto hashed = hashFile(in.path);
  EXPECT_THAT(hashed, IsOk());
  in.m.URL = "https://" + std::string(UpdateHost()) + "/download/windows/" + hashed->Hex + ".exe";
  in.m.SHA256 = hashed->Hex;
  in.m.Size = hashed->Bytes;
  in.m.Version = "2.1.0";
  return in;
}

// Each way of changing the file at path: the system's error code, 0 when it went through.
struct Change {
  const char* name;
  DWORD (*run)(const std::wstring& path);
};
DWORD Code(BOOL ok) { return ok ? 0 : GetLastError(); }
const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = {
      {"rename", [](const std::wstring& p) { return Code(MoveFileExW(p.c_str(), (p + L".moved").c_str(), 0)); }},
      {"delete", [](const std::wstring& p) { return Code(DeleteFileW(p.c_str())); }},
      {"open for writing",
       [](const std::wstring& p) {
         HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return GetLastError();
         CloseHandle(h);
         return DWORD{0};
       }},
      {"overwrite",
       [](const std::wstring& p) {
         HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return GetLastError();
         CloseHandle(h);
         return DWORD{0};
       }},
      {"replace by rename",
       [](const std::wstring& p) {
         std::wstring other = p + L".other";
         HANDLE h = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return GetLastError();
         CloseHandle(h);
         DWORD code = Code(MoveFileExW(other.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING));
         DeleteFileW(other.c_str());
         return code;
       }},
  };
  return changes;
}

void ExpectAllRefused(const std::string& path, const char* when) {
  std::wstring wide = base::UTF8ToWide(path);
  for (const auto& c : Changes()) {
    DWORD code = c.run(wide);
    EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED)
        << c.name << " " << when << ": " << code;
  }
  EXPECT_THAT(hashFile(path), IsOk()) << "the file is still read " << when;
}

TEST(LaunchHold, NoChangeFromTheVerificationToTheEndOfTheStart) {
  Installer in = CopyChild();
  Accepting verifier;
  int checked = 0, started = 0;
  verifier.during = [&] {
    ++checked;
    ExpectAllRefused(in.path, "during the signature check");
  };
  std::string target;
  auto st = launchHeld(in.path, "2.0.8", &verifier, in.m, [&](const std::string& t) {
    ++started;
    target = t;
    ExpectAllRefused(in.path, "during the start");
    return base::Ok();
  });
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(base::Base(target), "numir-setup.exe");
  // Held no more: each change goes through now.
  std::wstring wide = base::UTF8ToWide(in.path);
  EXPECT_EQ(Changes()[0].run(wide), 0u);
  EXPECT_TRUE(MoveFileExW((wide + L".moved").c_str(), wide.c_str(), 0));
  EXPECT_EQ(Changes()[2].run(wide), 0u);
  EXPECT_EQ(Changes()[1].run(wide), 0u);
  EXPECT_THAT(base::RemoveAll(in.dir), IsOk());
}

TEST(LaunchHold, AFailedVerificationStartsNothingAndLetsGo) {
  Installer in = CopyChild();
  Accepting verifier;
  in.m.Version = "2.2.0";  // the file says 2.1.0
  bool started = false;
  auto st = launchHeld(in.path, "2.0.8", &verifier, in.m, [&](const std::string&) {
    started = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update refused at version: the file is version 2.1.0, latest.json says 2.2.0");
  EXPECT_FALSE(started);
  EXPECT_TRUE(DeleteFileW(base::UTF8ToWide(in.path).c_str()));
  EXPECT_THAT(base::RemoveAll(in.dir), IsOk());
}

// The real start of a window program through the shell. "idle": the hold lasts until the child
// holds its own image and waits for input; "busy": the child never waits for input and the
// hold ends with the bounded wait, the child still running.
struct Started {
  std::string report;
  HANDLE process = nullptr;
};

class LaunchStart : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = CopyChild();
    name_ = L"numir-launch-" + std::to_wstring(GetCurrentProcessId());
    reported_ = CreateEventW(nullptr, TRUE, FALSE, (name_ + L"-reported").c_str());
    release_ = CreateEventW(nullptr, TRUE, FALSE, (name_ + L"-release").c_str());
    ASSERT_TRUE(reported_ && release_);
    report_ = base::Join(in_.dir, "report.txt");
    SetEnvironmentVariableW(L"NUMIR_LAUNCH_CHILD_REPORT", base::UTF8ToWide(report_).c_str());
    SetEnvironmentVariableW(L"NUMIR_LAUNCH_CHILD_EVENT", name_.c_str());
  }
  void TearDown() override {
    SetEvent(release_);
    if (child_) {
      EXPECT_EQ(WaitForSingleObject(child_, 60000), WAIT_OBJECT_0);
      DWORD code = 1;
      GetExitCodeProcess(child_, &code);
      EXPECT_EQ(code, 0u);
      CloseHandle(child_);
    }
    CloseHandle(reported_);
    CloseHandle(release_);
    for (const wchar_t* v : {L"NUMIR_LAUNCH_CHILD_REPORT", L"NUMIR_LAUNCH_CHILD_EVENT", L"NUMIR_LAUNCH_CHILD_MODE"})
      SetEnvironmentVariableW(v, nullptr);
    EXPECT_THAT(base::RemoveAll(in_.dir), IsOk());
  }
  // Launches in the given mode with the given bound; the child's report once it is written.
  std::string Launch(const wchar_t* mode, uint32_t hold_ms) {
    SetEnvironmentVariableW(L"NUMIR_LAUNCH_CHILD_MODE", mode);
    Accepting verifier;
    auto st = launchHeld(in_.path, "2.0.8", &verifier, in_.m, [hold_ms](const std::string& target) {
      return shellRunAs(target, nullptr, hold_ms);
    });
    EXPECT_THAT(st, IsOk());
    if (!st) return "";
    reported_at_return_ = WaitForSingleObject(reported_, 0) == WAIT_OBJECT_0;
    EXPECT_EQ(WaitForSingleObject(reported_, 60000), WAIT_OBJECT_0);
    auto text = base::ReadFile(report_);
    EXPECT_THAT(text, IsOk());
    if (!text) return "";
    auto space = text->find(' ');
    if (space != std::string::npos) {
      child_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(std::stoul(text->substr(space + 1))));
      EXPECT_NE(child_, nullptr);
    }
    return *text;
  }

  Installer in_;
  std::wstring name_;
  std::string report_;
  HANDLE reported_ = nullptr, release_ = nullptr, child_ = nullptr;
  bool reported_at_return_ = false;
};

TEST_F(LaunchStart, TheHoldLastsUntilTheInstallerHoldsItsImage) {
  std::string report = Launch(L"idle", kHoldAfterStartMs);
  // The start returned only after the child reported, which it does after its own hold.
  EXPECT_TRUE(reported_at_return_);
  EXPECT_TRUE(report.starts_with("held ")) << report;
  EXPECT_EQ(report.find("unopened"), std::string::npos) << report;
  // The child's own hold keeps the file now.
  EXPECT_FALSE(DeleteFileW(base::UTF8ToWide(in_.path).c_str()));
}

TEST_F(LaunchStart, TheBoundedWaitEndsTheHoldOfAnInstallerThatNeverWaitsForInput) {
  std::string report = Launch(L"busy", 200);
  // Still running, never idle: only the bound ended the wait.
  EXPECT_EQ(WaitForSingleObject(child_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(report.find("unopened"), std::string::npos) << report;
}

}  // namespace launch_windows_test
}  // namespace numir::winupdate
