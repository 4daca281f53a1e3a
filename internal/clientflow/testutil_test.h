// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/base/os.h"

namespace numir::clientflow::testutil {

class TempDir {
 public:
  TempDir() {
    auto d = base::MkdirTemp("", "clientflow-*");
    EXPECT_TRUE(d);
    path_ = d ? *d : std::string();
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return base::Join(path_, name); }

 private:
  std::string path_;
};

}  // namespace numir::clientflow::testutil
