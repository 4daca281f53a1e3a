/*
 * Registers each flag as a name, a usage text, a kind and an untyped pointer to the caller's
 * variable, then walks the arguments and writes each value through that pointer. The kind set at
 * registration is what makes the cast back from void* right, and the variable must outlive Parse.
 * Values are stored as they are met, so flags ahead of a bad one have already taken effect when
 * the error is returned.
 */
#include "cmd/numir-windows-service/flags.h"

#include <algorithm>

#include "internal/base/format.h"

namespace numir::service {

void FlagSet::Bool(bool* p, std::string name, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), Kind::kBool, p});
}
void FlagSet::String(std::string* p, std::string name, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), Kind::kString, p});
}
void FlagSet::Duration(base::Duration* p, std::string name, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), Kind::kDuration, p});
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers, not the flags, so flags_ stays in the order of registration.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kDuration) out += " duration";
    out += "\n    \t" + f->usage + "\n";
  }
  return out;
}

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  auto bad = [&](std::string msg) {
    err = msg + "\n" + Usage();
    return std::optional<int>(2);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // An empty argument, a lone "-" and a plain word all end parsing as a success.
    if (a.size() < 2 || a[0] != '-') return std::nullopt;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) return std::nullopt;  // "--" ends the flags
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad(base::Sprintf("bad flag syntax: %s", a));
    std::optional<std::string> value;
    // Only the first "=" splits: -a=b=c gives a the value b=c, and -a= gives it an empty value
    // without reaching for the next argument.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == body; });
    if (it == flags_.end()) {
      // Looked at only after the search fails, so a flag set may register its own h or help.
      if (body == "h" || body == "help") {
        err = Usage();
        return 0;
      }
      return bad(base::Sprintf("flag provided but not defined: -%s", body));
    }
    if (it->kind == Kind::kBool) {
      bool v = true;
      if (value) {
        static const std::pair<const char*, bool> kBools[] = {{"1", true},     {"t", true},     {"T", true},
                                                              {"true", true},  {"TRUE", true},  {"True", true},
                                                              {"0", false},    {"f", false},    {"F", false},
                                                              {"false", false}, {"FALSE", false}, {"False", false}};
        auto b = std::find_if(std::begin(kBools), std::end(kBools), [&](const auto& e) { return *value == e.first; });
        if (b == std::end(kBools)) {
          return bad(base::Sprintf("invalid boolean value %q for -%s: parse error", *value, body));
        }
        v = b->second;
      }
      *static_cast<bool*>(it->p) = v;
      // A boolean leaves the next argument alone: "-v false" sets v to true and parsing stops at
      // "false".
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad(base::Sprintf("flag needs an argument: -%s", body));
      // Taken whatever it looks like: in "-name -x" the value is "-x".
      value = args[++i];
    }
    if (it->kind == Kind::kString) {
      *static_cast<std::string*>(it->p) = *value;
    } else {
      auto d = base::ParseDuration(*value);
      if (!d) return bad(base::Sprintf("invalid value %q for flag -%s: parse error", *value, body));
      *static_cast<base::Duration*>(it->p) = *d;
    }
  }
  return std::nullopt;
}

}  // namespace numir::service
