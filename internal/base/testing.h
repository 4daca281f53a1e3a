// Test-only helpers: where fixtures live, in a form the platform's file API accepts.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"

namespace numir::base::testing {

// Wine maps the Unix root to drive Z:, so an absolute Unix path needs that prefix.
inline std::string HostPath(std::string unix_path) {
#ifdef _WIN32
  if (!unix_path.empty() && unix_path[0] == '/') return "Z:" + unix_path;
#endif
  return unix_path;
}

#ifdef NUMIR_SHARED_DIR
// The shared public test data, beside the checkout; may be absent.
inline std::string SharedTestdata(const std::string& rel) {
  return HostPath(std::string(NUMIR_SHARED_DIR) + "/testdata/" + rel);
}
#endif

#ifdef NUMIR_TEST_DIR
// A fixture in the testdata/ directory beside the test's own sources.
inline std::string Testdata(const std::string& rel) {
  return HostPath(std::string(NUMIR_TEST_DIR) + "/testdata/" + rel);
}
#endif

// The whole content of a file; a missing file fails the running test and reads as "".
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) {
    ADD_FAILURE() << "missing fixture " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The data lines of a tab-separated fixture, split at tabs; blank and '#' lines skipped.
inline std::vector<std::vector<std::string>> TabLines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

#ifdef NUMIR_TEST_DIR
inline std::string ReadTestdata(const std::string& rel) { return ReadWholeFile(Testdata(rel)); }
#endif

// An error and every cause below it, one per line, for failure messages.
inline std::string ErrorChain(const Error& err) {
  std::string out;
  auto walk = [&](auto&& self, const Error& e, int depth) -> void {
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + e.message();
    if (auto code = e.os_code()) out += " [os " + std::to_string(*code) + "]";
    out += "\n";
    for (const Error& c : e.causes()) self(self, c, depth + 1);
  };
  if (err) walk(walk, err, 0);
  return out;
}

namespace matcher_detail {

inline const Error& ErrorOfValue(const Error& e) { return e; }
template <class T>
Error ErrorOfValue(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

class IsOkImpl {
 public:
  template <class V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* l) const {
    Error e = ErrorOfValue(v);
    if (e) *l << "failed with:\n" << ErrorChain(e);
    return !e;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class ErrIsImpl {
 public:
  explicit ErrIsImpl(Error target) : target_(std::move(target)) {}
  template <class V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* l) const {
    Error e = ErrorOfValue(v);
    if (!e) {
      *l << "succeeded";
      return false;
    }
    bool ok = Is(e, target_);
    if (!ok) *l << "failed with:\n" << ErrorChain(e);
    return ok;
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with " << target_.message(); }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not fail with " << target_.message();
  }

 private:
  Error target_;
};

}  // namespace matcher_detail

// EXPECT_THAT(result, IsOk()): a Status, Result or Error that holds no error.
inline auto IsOk() { return ::testing::MakePolymorphicMatcher(matcher_detail::IsOkImpl()); }
// EXPECT_THAT(result, ErrIs(ErrSentinel)): fails with the sentinel somewhere in its chain.
inline auto ErrIs(Error sentinel) {
  return ::testing::MakePolymorphicMatcher(matcher_detail::ErrIsImpl(std::move(sentinel)));
}

}  // namespace numir::base::testing
