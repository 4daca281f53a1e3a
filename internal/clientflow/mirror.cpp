/*
 * Turns the mirror settings built into the program into the mirror objects that doorAccess asks
 * for documents. Each call reads the settings anew through mirrorSettings(), where a test's
 * override wins over the build's values, and makes new Mirror objects from them. mirror() makes
 * the bucket mirror, which mirrorChannels(), policyMirrors() and fetchFleetDocFromMirror() build
 * on; a blank bucket URL gives them none. One mutex guards both overrides.
 */
#include "internal/clientflow/mirror.h"

#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/client.h"

// The operator's mirrors, fixed when the program is built (see CMakeLists.txt).
#ifndef NUMIR_MIRROR_BUCKET_URL
#define NUMIR_MIRROR_BUCKET_URL ""
#endif
#ifndef NUMIR_MIRROR_BUCKET_ADDRS
#define NUMIR_MIRROR_BUCKET_ADDRS ""
#endif
#ifndef NUMIR_MIRROR_ENV_NAME
#define NUMIR_MIRROR_ENV_NAME "prod"
#endif
#ifndef NUMIR_WEB_MIRROR_URLS
#define NUMIR_WEB_MIRROR_URLS ""
#endif
#ifndef NUMIR_WEB_MIRROR_ADDRS
#define NUMIR_WEB_MIRROR_ADDRS ""
#endif
#ifndef NUMIR_EMERGENCY_DOOR_SET_B64
#define NUMIR_EMERGENCY_DOOR_SET_B64 ""
#endif

namespace numir::clientflow {

namespace {

// Guards the two overrides below. They are handed out by reference, so the mutex has to be held
// for as long as such a reference is used.
std::mutex& seamMu() {
  static std::mutex mu;
  return mu;
}
std::optional<MirrorSettings>& mirrorOverride() {
  static std::optional<MirrorSettings> s;
  return s;
}
std::optional<std::string>& emergencyOverride() {
  static std::optional<std::string> s;
  return s;
}

// Entries of a comma-separated list, white space removed; empty ones kept.
std::vector<std::string> splitCommas(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // "a, ,b" gives {"a", "", "b"}, and an empty list gives one empty entry. At the last entry
    // comma is npos, which as a length takes the rest.
    out.emplace_back(base::TrimSpace(list.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> nonEmpty(std::vector<std::string> v) {
  std::erase_if(v, [](const std::string& s) { return s.empty(); });
  return v;
}

}  // namespace

MirrorSettings mirrorSettings() {
  std::lock_guard lock(seamMu());
  // The copy is made under the lock, so a caller's settings stay as they are when a test changes
  // the override later.
  if (mirrorOverride()) return *mirrorOverride();
  return MirrorSettings{NUMIR_MIRROR_BUCKET_URL, NUMIR_MIRROR_BUCKET_ADDRS, NUMIR_MIRROR_ENV_NAME,
                        NUMIR_WEB_MIRROR_URLS, NUMIR_WEB_MIRROR_ADDRS};
}

void setMirrorSettingsForTest(const MirrorSettings* s) {
  std::lock_guard lock(seamMu());
  if (s) {
    mirrorOverride() = *s;
  } else {
    mirrorOverride().reset();
  }
}

std::string EmergencyDoorSetB64() {
  std::lock_guard lock(seamMu());
  if (emergencyOverride()) return *emergencyOverride();
  return NUMIR_EMERGENCY_DOOR_SET_B64;
}

void setEmergencyDoorSetForTest(std::optional<std::string> b64) {
  std::lock_guard lock(seamMu());
  emergencyOverride() = std::move(b64);
}

std::string mirrorEnv() {
  std::string env(base::TrimSpace(mirrorSettings().MirrorEnvName));
  return env.empty() ? "prod" : env;
}

std::optional<door::Set> emergencyDoorSet() {
  const std::string b64 = EmergencyDoorSetB64();
  if (b64.empty()) return std::nullopt;
  auto raw = base::Base64Std.Decode(b64);
  if (!raw) return std::nullopt;
  auto set = base::json::Decode<door::Set>(base::AsText(*raw));
  if (!set) return std::nullopt;
  return std::move(*set);
}

std::shared_ptr<docmirror::Mirror> doorAccess::mirror() const {
  const MirrorSettings s = mirrorSettings();
  if (base::TrimSpace(s.MirrorBucketURL).empty()) return nullptr;
  auto m = std::make_shared<docmirror::Mirror>();
  m->BaseURL = s.MirrorBucketURL;
  m->FallbackAddrs = nonEmpty(splitCommas(s.MirrorBucketAddrs));
  m->Timeout = timeout();
  m->ConnectTimeout = dialTimeout();
  m->Log = settings().Log;
  return m;
}

std::vector<std::shared_ptr<doorsync::Channel>> doorAccess::mirrorChannels() const {
  auto m = mirror();
  if (!m) return {};
  return {std::make_shared<docmirror::DoorSetChannel>(std::move(m), mirrorEnv())};
}

// The bucket comes first when it is set. The web mirrors do not depend on it, so a blank bucket
// URL still leaves those.
std::vector<namedMirror> doorAccess::policyMirrors() const {
  std::vector<namedMirror> out;
  if (auto m = mirror()) out.push_back({"bucket", std::move(m)});
  const MirrorSettings s = mirrorSettings();
  const std::vector<std::string> urls = splitCommas(s.WebMirrorURLs);
  for (size_t k = 0; k < urls.size(); ++k) {
    if (urls[k].empty()) continue;  // still counted: the names stay put when an entry is blanked
    auto m = std::make_shared<docmirror::Mirror>();
    m->BaseURL = urls[k];
    m->FallbackAddrs = nonEmpty(splitCommas(s.WebMirrorAddrs));
    m->Timeout = timeout();
    m->ConnectTimeout = dialTimeout();
    m->Log = settings().Log;
    // k counts blank entries too: "a,,c" gives ru-origin-1 and ru-origin-3.
    out.push_back({base::Sprintf("ru-origin-%d", k + 1), std::move(m)});
  }
  return out;
}

base::Result<fleet::FleetDocument> doorAccess::fetchFleetDocFromMirror(const base::Context& ctx) const {
  auto m = mirror();
  // The lack of a mirror has its own error, so a caller can tell it from a fetch that failed.
  if (!m) return base::Fail(docmirror::ErrNoMirror);
  NUMIR_TRY(docmirror::Result r, m->FetchFleetDoc(ctx, mirrorEnv()));
  // This method itself only parses the body; it compares neither signature nor age.
  auto doc = base::json::Decode<fleet::FleetDocument>(r.Body);
  if (!doc) return base::Fail(base::Errorf("the mirror served a fleet document that does not parse: %w", doc.error()));
  return std::move(*doc);
}

}  // namespace numir::clientflow
