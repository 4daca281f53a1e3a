#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/docmirror/docmirror.h"

namespace numir::docmirror {

std::vector<door::Door> DoorSetChannel::Doors(const door::State&, base::Time) {
  // One placeholder: the synchroniser asks a configured mirror once per refresh. It is
  // never dialled and, having no id, never marked proven.
  if (M && M->Configured()) return {door::Door{}};
  return {};
}

base::Result<door::Set> DoorSetChannel::Get(const base::Context& ctx, const door::Door&) {
  if (!M) return base::Fail(ErrNoMirror);
  NUMIR_TRY(std::string key, CurrentKey(Env, "doorset"));
  NUMIR_TRY(Result r, M->Get(ctx, key));
  auto set = base::json::Decode<door::Set>(r.Body);
  if (!set) return base::Fail(base::Errorf("mirror served a door set that does not parse: %w", set.error()));
  return std::move(*set);
}

}  // namespace numir::docmirror
