// A sub-command's flag set, read the way the product's command lines have always been read:
// -name or --name, a value after "=" or as the next argument (booleans take "=" only),
// parsing stops at the first argument that is not a flag or after "--".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"

namespace numir::service {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void Bool(bool* p, std::string name, std::string usage);
  void String(std::string* p, std::string name, std::string usage);
  void Duration(base::Duration* p, std::string name, std::string usage);
  // nullopt when parsing went through; otherwise the exit code (0 for -h, 2 for a bad flag),
  // with what to print on standard error in err.
  std::optional<int> Parse(const std::vector<std::string>& args, std::string& err);
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kDuration };
  struct Flag {
    std::string name, usage;
    Kind kind;
    void* p;
  };
  const std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace numir::service
