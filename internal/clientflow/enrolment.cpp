#include "internal/clientflow/enrolment.h"
#include "internal/clientflow/text_internal.h"

#include <random>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/vault.h"
#include "internal/clientflow/walk.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

std::function<base::Duration(base::Duration)> busyPause = defaultBusyPause;

base::Duration defaultBusyPause(base::Duration retry_after) {
  const base::Duration base =
      retry_after > base::Duration(0) && retry_after <= 5 * base::Second ? retry_after : 2 * base::Second;
  // Spread only, not a secret: an ordinary generator does.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, base::Second.ns - 1);
  return base + base::Duration(extra(gen));
}

namespace {

using detail::cut10;

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// The Retry-After of the first busy record in the chain; zero without one.
base::Duration retryAfterIn(const Error& err) {
  const BusyError* b = base::As<BusyError>(err);
  return b != nullptr ? b->RetryAfter : base::Duration(0);
}

bool serviceBusy(const Error& err) {
  const CodeError* c = base::As<CodeError>(err);
  return c != nullptr && c->Reason == "service-busy";
}

}  // namespace

base::Result<enrol::Response> Client::enrolAt(const attempt& at, const door::Door& d, std::string_view device_public,
                                              std::string_view tunnel_public, base::ByteView seed,
                                              std::string_view label, std::string_view platform) {
  NUMIR_TRY(std::shared_ptr<DoorClient> client, doorClient(at.Ctx, at.Connect, at.Request, at.TraceID, d));
  const std::string base_url = d.URL();

  NUMIR_TRY(std::string challenge,
            base::json::Marshal(challengeBody{"device:" + std::string(base::TrimSpace(device_public))}));
  challengeReply nonce;
  base::http::Header header;
  postResult got = postJSONH(*client, base_url + "/v1/clientgen/challenge", challenge, into(&nonce),
                             [&header](const base::http::Header& h) { header = h; });
  if (got.err) {
    if (got.status == 429) {
      BusyError busy = busyFrom("challenge", got.err, &header, now());
      return Fail(NewCodeError(busy.Reason, busy.Text(), busy.AsError()));
    }
    return Fail(Errorf("challenge: %w", got.err));
  }
  if (got.status != 200 || nonce.Nonce.empty()) return Fail(Error("the service issued no registration nonce"));

  requestMap m;
  m["clientVersion"] = base::json::Value::String(std::string(kEnrolVersion));
  m["deviceKeyPublic"] = base::json::Value::String(std::string(device_public));
  m["deviceLabel"] = base::json::Value::String(std::string(label));
  m["nonce"] = base::json::Value::String(nonce.Nonce);
  m["platform"] = base::json::Value::String(std::string(platform));
  m["tunnelKeyPublic"] = base::json::Value::String(std::string(tunnel_public));
  NUMIR_TRY(std::string body, signedRequest(&m, seed));

  enrol::Response resp;
  header = base::http::Header();
  got = postJSONH(*client, base_url + "/v1/clientgen/enrol", body, into(&resp),
                  [&header](const base::http::Header& h) { header = h; });
  if (got.err) {
    const int st = got.status;
    if (st == 429) {
      BusyError busy = busyFrom("enrol", got.err, &header, now());
      return Fail(NewCodeError(reasonOf(got.err), got.err.message(), busy.AsError()));
    }
    if (st < 400 || st > 499 || routeNotHere(st, got.err)) return Fail(got.err);
    return Fail(NewCodeError(reasonOf(got.err), got.err.message(), got.err));
  }
  if (got.status != 200 || resp.ClientID.empty()) {
    return Fail(Error("the service accepted the registration and returned no client id"));
  }
  if (!resp.PeerAdmitted) {
    return Fail(NewCodeError("peer-not-admitted",
                             "the server registered this device but did not admit it to the node, so a tunnel could "
                             "never come up"));
  }
  return resp;
}

void Client::noteEnrolledAs(std::string_view label, std::string_view platform) {
  if (label.empty() && platform.empty()) return;
  base::Status st = writeJSONPrivate(base::Join(dir(), kEnrolledAsFile),
                                     enrolledAs{std::string(label), std::string(platform)}, {.indented = false});
  if (!st) logf("registration: how this device named itself could not be remembered: %v", st.error());
}

std::pair<std::string, std::string> Client::loadEnrolledAs() const {
  enrolledAs e;
  if (readJSON(base::Join(dir(), kEnrolledAsFile), e) && (!e.Label.empty() || !e.Platform.empty())) {
    return {e.Label, e.Platform};
  }
  return {"", "windows"};
}

std::pair<std::optional<Identity>, Error> Client::Enrol(std::string_view label, std::string_view platform) {
  auto [e, err] = EnrolEx(label, platform);
  if (!e) return {std::nullopt, err};
  return {e->Identity, err};
}

std::pair<std::optional<Enrolment>, Error> Client::EnrolEx(std::string_view label, std::string_view platform) {
  // Both locks for the whole enrolment, busy waits included: nothing cancels it.
  auto config = cfgSync.holdConfig(base::Background());
  auto state = cfgSync.holdState(base::Background());
  if (auto held = LoadIdentity()) return {Enrolment{*held, true}, ErrAlreadyRegistered};
  if (auto st = durable::MkdirAllSync(dir(), 0700); !st) return {std::nullopt, st.error()};
  auto pending = loadPending();
  if (!pending) return {std::nullopt, pending.error()};
  auto seed = decodeSeed(pending->DeviceKeyPrivate);
  if (!seed) return {std::nullopt, seed.error()};
  struct wipe {
    std::array<uint8_t, 32>& s;
    ~wipe() { base::SecureZero(s); }
  } wipe_seed{*seed};
  auto doors = hooks().enrolDoorsHook ? hooks().enrolDoorsHook("issuer") : access_.doorsFor(nullptr, "issuer");
  if (!doors) return {std::nullopt, doors.error()};

  auto [w, order] = access_.newWalkCtx(base::Background(), "registration", *doors);
  struct closer {
    walk* w;
    ~closer() { w->done(); }
  } close_walk{w.get()};
  Error last;
  bool asked = false;
  for (const door::Door& d : order) {
    std::optional<attempt> at = w->next(d);
    if (!at) break;
    asked = true;
    const base::MonoTime start = clock();
    auto r = enrolAt(*at, d, pending->DeviceKeyPublic, pending->TunnelKeyPublic, *seed, label, platform);
    for (int reask = 1; !r && serviceBusy(r.error()) && reask <= kBusyReasks; ++reask) {
      const base::Duration wait = busyPause(retryAfterIn(r.error()));
      if (w->deadline - clock() < wait + 2 * dialTimeout()) break;
      logf("registration: door %s answered service-busy; asking it again in %s (%d of %d)", d.ID,
           wait.Truncate(base::Millisecond), reask, kBusyReasks);
      if (hooks().Sleep) {
        hooks().Sleep(wait);
      } else {
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait.ns));
      }
      r = enrolAt(*at, d, pending->DeviceKeyPublic, pending->TunnelKeyPublic, *seed, label, platform);
    }
    w->note(clock() - start, r ? Error() : r.error(), d);
    if (r) {
      const base::Time t = now();
      Identity id;
      id.ClientID = r->ClientID;
      id.NodeID = r->NodeID;
      id.DeviceKeyPrivate = pending->DeviceKeyPrivate;
      id.DeviceKeyPublic = pending->DeviceKeyPublic;
      id.TunnelKeyPrivate = pending->TunnelKeyPrivate;
      id.TunnelKeyPublic = pending->TunnelKeyPublic;
      id.EnrolledAt = t;
      if (r->PeerReadyAfterSeconds > 0) id.PeerReadyAt = t.Add(r->PeerReadyAfterSeconds * base::Second);
      if (auto st = storeIdentity(id); !st) return {std::nullopt, st.error()};
      noteEnrolledAs(label, platform);
      logf("registration: this device is registered as %s through door %s (addresses %s, alreadyEnrolled=%v)",
           cut10(id.ClientID), d.ID, joinComma(r->Addresses), r->AlreadyEnrolled);
      return {Enrolment{std::move(id), r->AlreadyEnrolled}, Error()};
    }
    if (base::As<CodeError>(r.error()) != nullptr) return {std::nullopt, r.error()};
    last = r.error();
  }
  if (!asked) last = Error("this build carries no door it may register through");
  return {std::nullopt, Errorf("no NUMIR server could be reached to register: %w", last)};
}

}  // namespace numir::clientflow
