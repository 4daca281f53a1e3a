// Small fixtures shared by the component's suites.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/os.h"
#include "mobile/mobile.h"

namespace numir::mobile::testutil {

class TempDir {
 public:
  TempDir() {
    auto d = base::MkdirTemp("", "mobile-*");
    EXPECT_TRUE(d);
    path_ = d ? *d : std::string();
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return base::Join(path_, name); }

 private:
  std::string path_;
};

// Keeps every line a component logs.
class Lines : public Logger {
 public:
  void Log(const std::string& line) override {
    std::lock_guard g(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> All() {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::string Joined() {
    std::string out;
    for (const auto& l : All()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The file exists with mode 0600 (Windows keeps no such bits).
inline bool PrivateFile(const std::string& path) {
  auto info = base::Stat(path);
  if (!info) return false;
#ifdef _WIN32
  return true;
#else
  return (info->mode & 0777) == 0600;
#endif
}

// An identity record the core accepts as registered; its keys are fixed test bytes.
inline void WriteIdentity(const std::string& dir) {
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFile(
      base::Join(dir, "identity.json"),
      R"({"clientId":"c_test","deviceKeyPrivate":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
      R"("deviceKeyPublic":"iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w=",)"
      R"("tunnelKeyPrivate":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",)"
      R"("tunnelKeyPublic":"gEQqJx+cIBDNEFk3c04Gn+YSYS20i+cHuV/lXB8cdW4=",)"
      R"("enrolledAt":"2026-01-01T00:00:00Z","peerReadyAt":"0001-01-01T00:00:00Z"})",
      0600));
}

}  // namespace numir::mobile::testutil
