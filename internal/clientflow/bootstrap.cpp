#include <algorithm>
#include <set>

#include "internal/base/encoding.h"
#include "internal/clientflow/client.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

BootstrapSource SourceForBuild(std::string_view built_b64) {
  BootstrapSource s;
  s.b64 = std::string(built_b64);
  if (built_b64.empty()) s.lookup_env = [](std::string_view name) { return base::LookupEnv(name); };
  s.read_file = [](std::string_view path) { return base::ReadFile(path); };
  return s;
}

base::Result<BootstrapBundle> loadBootstrap(const BootstrapSource& source) {
  std::string text;
  if (!source.b64.empty()) {
    auto raw = base::Base64Std.Decode(source.b64);
    if (!raw) return Fail(Errorf("the bootstrap bundle built into this app is not valid base64: %w", raw.error()));
    text.assign(raw->begin(), raw->end());
  } else {
    std::optional<std::string> path;
    if (source.lookup_env) path = source.lookup_env(kBootstrapEnv);
    if (!path || path->empty()) {
      return Fail(Error(
          "this build carries no bootstrap bundle: it was built without the NUMIR_BOOTSTRAP_B64 build option "
          "(BootstrapB64), so it knows no address to reach and no key to trust"));
    }
    NUMIR_TRY(text, source.read_file ? source.read_file(*path) : base::ReadFile(*path));
  }
  BootstrapBundle b;
  if (auto ok = base::json::Unmarshal(text, b); !ok) {
    return Fail(Errorf("the bootstrap bundle does not parse: %w", ok.error()));
  }
  if (b.Doors.empty()) return Fail(Error("the bootstrap bundle names no door, so this app has nowhere to knock"));
  if (b.Trust.empty()) {
    return Fail(Error(
        "the bootstrap bundle carries no trust bundle, so this app would accept a configuration signed by anybody"));
  }
  for (size_t i = 0; i < b.Doors.size(); ++i) {
    if (auto ok = b.Doors[i].Validate(); !ok) return Fail(Errorf("bootstrap door %d: %w", i, ok.error()));
  }
  return b;
}

base::Result<SharedBundle> Bootstrapper::Get() {
  auto load = [this]() -> base::Result<SharedBundle> {
    NUMIR_TRY(BootstrapBundle b, loadBootstrap(source_));
    return std::make_shared<const BootstrapBundle>(std::move(b));
  };
  if (source_.b64.empty()) return load();
  std::call_once(once_, [&] { fixed_ = load(); });
  return *fixed_;
}

base::Result<SharedBundle> Bootstrap() {
  static Bootstrapper* process = new Bootstrapper(SourceForBuild(BootstrapB64()));
  return process->Get();
}

base::Result<std::vector<door::Door>> doorAccess::doorsFor(const door::State* state, std::string_view role) const {
  const base::Time t = now();
  std::optional<door::State> loaded;
  if (state == nullptr) {
    if (auto s = door::Store{dir()}.Load(); s) loaded = std::move(*s);
    if (loaded) state = &*loaded;
  }
  std::vector<door::Door> out;
  std::set<std::string> keys;
  if (state != nullptr) {
    for (door::Door& d : state->PreferOrder(role, t)) {
      if (keys.insert(d.Key()).second) out.push_back(std::move(d));
    }
  }
  auto bundle = Bootstrap();
  if (!bundle) {
    if (!out.empty()) return out;
    return Fail(bundle.error());
  }
  for (const door::Door& d : (*bundle)->Doors) {
    if (!d.Serves(role) || !keys.insert(d.Key()).second) continue;
    door::Door copy = d;
    if (copy.NotAfter.Before(t)) {
      // A built-in door never ages out of use.
      copy.NotBefore = t.Add(-base::Hour);
      copy.NotAfter = t.Add(365 * 24 * base::Hour);
    }
    out.push_back(std::move(copy));
  }
  if (out.empty()) return Fail(Errorf("this device has no door it may ask for %s", role));
  return out;
}

}  // namespace numir::clientflow
