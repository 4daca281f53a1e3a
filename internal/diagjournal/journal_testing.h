// A journal in a directory of its own with clocks the test sets, and helpers that write
// journal files by hand.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/crc32.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/diagjournal/store.h"

namespace numir::diagjournal {

inline constexpr int64_t kTestWall = 1772892300000;  // 2026-03-07T14:05Z

inline Event TestEvent(std::string_view stage) {
  Event e;
  e.stage = std::string(stage);
  return e;
}

inline Header UserHeader(std::string_view trigger = "user") {
  Header h;
  h.platform = "windows";
  h.app_version = "2.0.8";
  h.build_number = 20008;
  h.os_version = "10.0.19045";
  h.trigger = std::string(trigger);
  return h;
}

// A valid identifier for n: "at_" and 20 base32 letters.
inline std::string Id(int n) {
  static constexpr char kAlpha[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string s = "at_";
  uint64_t v = static_cast<uint64_t>(n) * 2654435761u + 12345;
  for (int i = 0; i < 20; ++i) {
    s += kAlpha[v % 32];
    v = v / 32 + static_cast<uint64_t>(i) * 7 + static_cast<uint64_t>(n);
  }
  return s;
}

inline std::string Frame(const std::string& js) {
  return base::Sprintf("%08x ", base::CRC32IEEE(js)) + js + "\n";
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (std::filesystem::temp_directory_path() /
            ("numir-diagjournal-" + std::to_string(::getpid()) + "-" + std::to_string(rd())))
               .string();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    base::SetOSFaultHookForTesting({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  JournalClocks Clocks() {
    return JournalClocks{[this] { return wall_; }, [this] { return MonoReading{mono_, true}; }};
  }
  std::unique_ptr<Journal> OpenJournal(Limits limits = {}) {
    auto j = OpenWithClocks(dir_, "windows", "2.0.8-rc1", 20008, "10.0.19045", limits, Clocks());
    EXPECT_TRUE(j.has_value());
    return j ? std::move(*j) : nullptr;
  }
  std::string Sub(const std::string& rel) const { return (std::filesystem::path(dir_) / rel).string(); }
  std::string JournalPath() const { return Sub(std::string(kJournalName)); }
  std::string MarksPath() const { return Sub(std::string(kMarksName)); }

  static std::string ReadPath(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string ReadJournal() const { return ReadPath(JournalPath()); }
  // Rewrites the journal in place (the same file, so the index sees the same identity).
  void PutJournal(const std::string& data) const {
    std::ofstream out(JournalPath(), std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::vector<std::string> FileLines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadJournal());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string StartLine(const std::string& id, std::string_view trigger = "user") const {
    return Frame(base::Sprintf(
                     R"({"schemaVersion":4,"attemptId":"%s","eventSeq":1,"elapsedMs":0,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"ATTEMPT_START","header":{"platform":"windows","appVersion":"2.0.8","buildNumber":20008,"osVersion":"10.0.19045","trigger":"%s"},"t":%d,"m":%d})",
                     id, trigger, wall_, mono_))
        .substr(0, std::string::npos);
  }
  std::string Line(const std::string& id, std::string_view stage, int seq) const {
    if (stage == "ATTEMPT_START") return StartLine(id);
    return Frame(base::Sprintf(
        R"({"schemaVersion":4,"attemptId":"%s","eventSeq":%d,"elapsedMs":10,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"%s","t":%d,"m":%d})",
        id, seq, stage, wall_, mono_ + 10));
  }

  std::string dir_;
  int64_t wall_ = kTestWall;
  int64_t mono_ = 100'000;
};

}  // namespace numir::diagjournal
