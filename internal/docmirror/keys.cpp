#include <utility>

#include "internal/base/format.h"
#include "internal/docmirror/docmirror.h"

namespace numir::docmirror {

namespace {
const std::pair<std::string_view, std::string_view> objectKinds[] = {
    {"doorset", "json"}, {"rupolicy", "txt"}, {"rupolicy-sig", "sig"},
    {"fleet", "json"},   {"notice", "json"},  {"notice-sig", "sig"},
};
}  // namespace

base::Status ValidEnv(std::string_view env) {
  if (env.empty()) return base::Fail(base::Error("docmirror: empty environment", {ErrBadEnv}));
  for (char c : env) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return base::Fail(base::Error(base::Sprintf("docmirror: environment %q may hold only [a-z0-9-]", env), {ErrBadEnv}));
    }
  }
  return base::Ok();
}

base::Result<std::string> kindExt(std::string_view kind) {
  for (const auto& [k, ext] : objectKinds) {
    if (k == kind) return std::string(ext);
  }
  return base::Fail(base::Error(base::Sprintf("docmirror: unknown object kind %q", kind), {ErrUnknownKind}));
}

base::Result<std::string> CurrentKey(std::string_view env, std::string_view kind) {
  NUMIR_TRY_STATUS(ValidEnv(env));
  NUMIR_TRY(std::string ext, kindExt(kind));
  return std::string(env) + "/" + std::string(kind) + "/current." + ext;
}

}  // namespace numir::docmirror
