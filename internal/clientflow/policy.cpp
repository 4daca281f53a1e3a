/*
 * Fetches the split policy with its detached signature, verifies the pair against the trust store,
 * and hands it back as an overlay. Issuer doors are walked first; mirrors are asked only if doors
 * failed and none of them said the policy is unpublished. A caller that holds a revision passes it
 * in and gets ErrPolicyCurrent when nothing changed. The trust texts are built in, but can be
 * replaced through two setters guarded by one mutex, and are parsed again on each use.
 */
#include "internal/clientflow/policy.h"

#include <mutex>

#include "internal/base/json.h"
#include "internal/clientflow/builtin_trust.h"
#include "internal/clientflow/mirror.h"
#include "internal/clientflow/walk.h"
#include "internal/docmirror/docmirror.h"
#include "internal/rupolicy/rupolicy.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;

namespace {

// The public keys the split policy and the notices are signed with: the build's trust stores
// (NUMIR_POLICY_TRUST_FILE, NUMIR_NOTICE_TRUST_FILE; the release's keys unless a build names others).
constexpr std::string_view kPolicyTrust = kBuiltinPolicyTrust;
constexpr std::string_view kNoticeTrust = kBuiltinNoticeTrust;

std::mutex trustMu;
std::optional<std::string> policyOverride, noticeOverride;

// Returns a copy made under the lock, so parsing runs without it and a concurrent setter cannot
// change the text being parsed.
std::string trustText(const std::optional<std::string>& over, std::string_view builtin) {
  std::lock_guard<std::mutex> g(trustMu);
  return over ? *over : std::string(builtin);
}

}  // namespace

std::string_view builtinPolicyTrust() { return kPolicyTrust; }
std::string_view builtinNoticeTrust() { return kNoticeTrust; }

// Takes effect at the next policyTrust call, as no parsed store is kept.
void setPolicyTrustForTest(std::optional<std::string> json) {
  std::lock_guard<std::mutex> g(trustMu);
  policyOverride = std::move(json);
}
void setNoticeTrustForTest(std::optional<std::string> json) {
  std::lock_guard<std::mutex> g(trustMu);
  noticeOverride = std::move(json);
}

base::Result<signing::TrustStore> policyTrust() {
  auto t = signing::ParseTrustStore(trustText(policyOverride, kPolicyTrust));
  if (!t) {
    return Fail(Errorf("the embedded policy trust bundle does not parse — this build cannot accept any policy: %w",
                       t.error()));
  }
  return std::move(*t);
}

base::Result<signing::TrustStore> noticeTrust() {
  auto t = signing::ParseTrustStore(trustText(noticeOverride, kNoticeTrust));
  if (!t) {
    return Fail(Errorf("the embedded notice trust bundle does not parse — this build cannot accept any notice: %w",
                       t.error()));
  }
  return std::move(*t);
}

policyGet policyGetIfNewer(const base::Context& ctx, const docDoor& client, std::string_view path,
                           std::string_view held_rev, const door::Door& d) {
  // An ETag is quoted, so held revision r7 is sent as "r7" with its quotes; an empty one gives an
  // empty condition.
  const std::string inm = held_rev.empty() ? std::string() : "\"" + std::string(held_rev) + "\"";
  // Asks for one byte above the limit, so a body of 262145 bytes is recognised as too long instead
  // of passing as one that just fits.
  rawAnswer a = client.get(ctx, d.URL() + std::string(path), inm, kMaxPolicyAnswer + 1);
  // Status 0 means there was no answer and always comes back with an error, so callers can test
  // err first.
  if (a.status == 0) return {"", 0, a.err ? a.err : base::NewError("the door gave no answer")};
  if (a.err) return {"", a.status, a.err};
  if (a.body.size() > kMaxPolicyAnswer) {
    return {"", a.status, Errorf("%s answer exceeds %d bytes", path, kMaxPolicyAnswer)};
  }
  return {std::move(a.body), a.status, {}};
}

// A hook, when set, replaces the configured mirrors completely, even if it returns none.
std::vector<namedMirror> Client::docMirrors() const {
  if (!hooks().docMirrorsHook) return access_.policyMirrors();
  std::vector<namedMirror> out;
  for (auto& [name, m] : hooks().docMirrorsHook()) out.push_back(namedMirror{name, m});
  return out;
}

base::Result<PolicyOverlay> Client::FetchPolicyOverlay(const base::Context& ctx) {
  return FetchPolicyOverlayIfNewer(ctx, "");
}

base::Result<PolicyOverlay> Client::FetchPolicyOverlayIfNewer(const base::Context& ctx, std::string_view held_rev) {
  // An unreadable trust store ends the call before any door is asked, since no answer could be
  // verified.
  NUMIR_TRY(signing::TrustStore trust, policyTrust());
  NUMIR_TRY(std::vector<door::Door> doors, access_.doorsFor(nullptr, "issuer"));
  auto [w, ordered] = access_.newWalkCtx(base::Background(), "policy", doors);
  struct ender {
    walk* w;
    ~ender() { w->done(); }
  } end{w.get()};

  base::Error last;
  bool not_published = false;
  for (const door::Door& d : ordered) {
    const walkStep step = stepInto(*this, *w, d);
    if (!step.granted) break;
    if (!step.ready()) {
      last = step.clientErr;
      continue;
    }
    policyGet body = policyGetIfNewer(ctx, step.client, "/v1/policy/split", held_rev, d);
    if (body.err) {
      last = Errorf("door %s: %w", d.ID, body.err);
      step.note(last);
      continue;
    }
    // A door without the policy is working properly, so it is noted without an error. The flag
    // also rules out the mirrors later.
    if (body.status == 404) {
      not_published = true;
      step.note({});
      continue;
    }
    // A 304 makes sense only if a revision was sent; without one it falls through and counts as a
    // failed status.
    if (body.status == 304 && !held_rev.empty()) {
      step.note({});
      logf("split policy rev=%s is current at door %s (304)", held_rev, d.ID);
      return Fail(ErrPolicyCurrent);
    }
    if (body.status != 200) {
      last = Errorf("door %s: policy status %d", d.ID, body.status);
      step.note(last);
      continue;
    }
    // Fetched from the same door as the body, so the two belong together, and with no held
    // revision, because a 304 would bring no signature.
    policyGet sig = policyGetIfNewer(ctx, step.client, "/v1/policy/split.sig", "", d);
    if (sig.err || sig.status != 200) {
      last = Errorf("door %s: policy signature status %d err %v", d.ID, sig.status, sig.err);
      step.note(last);
      continue;
    }
    step.note({});
    auto checked = rupolicy::Check(body.body, sig.body, &trust, now());
    // A policy that fails verification ends the call at once: neither the next door nor a mirror
    // is tried.
    if (!checked) return Fail(Errorf("door %s served a split policy that does not verify: %w", d.ID, checked.error()));
    logf("split policy rev=%s fetched from door %s (%d bytes, signed %s)", checked->Rev, d.ID, body.body.size(),
         checked->Sig.SignedAt.FormatRFC3339());
    return PolicyOverlay{std::move(body.body), checked->Rev, checked->Sig.SignedAt, std::move(sig.body)};
  }
  // An empty last means that no door failed, for example because the budget ran out before the
  // first one; the mirrors are then skipped too.
  if (!not_published && last) {
    for (const namedMirror& m : docMirrors()) {
      auto got = m.M->FetchPolicy(ctx, mirrorEnv());
      if (!got) {
        // ErrNoMirror is passed over silently and other mirror errors are only logged, so the
        // final error still describes the doors.
        if (!base::Is(got.error(), docmirror::ErrNoMirror)) {
          logf("split policy: mirror %s could not serve it: %v", m.Name, got.error());
        }
        continue;
      }
      auto checked = rupolicy::Check(got->Body, got->Sig, &trust, now());
      if (!checked) {
        return Fail(Errorf("mirror %s served a split policy that does not verify: %w", m.Name, checked.error()));
      }
      // Mirrors get no held revision, so the full policy is fetched and compared here, after
      // verification; an unverified revision cannot count as current.
      if (!held_rev.empty() && checked->Rev == held_rev) {
        logf("split policy rev=%s is current at mirror %s", held_rev, m.Name);
        return Fail(ErrPolicyCurrent);
      }
      logf("split policy rev=%s fetched from MIRROR %s (%d bytes, signed %s) — no door could be reached", checked->Rev,
           m.Name, got->Body.size(), checked->Sig.SignedAt.FormatRFC3339());
      return PolicyOverlay{std::move(got->Body), checked->Rev, checked->Sig.SignedAt, std::move(got->Sig)};
    }
  }
  // One door's 404 outranks the failures of the others: with door-a at 404 and door-b unreachable,
  // the result is ErrPolicyNotPublished.
  if (not_published) return Fail(ErrPolicyNotPublished);
  if (last) return Fail(Errorf("no door could serve the split policy: %w", last));
  return Fail(ErrPolicyNoDoor);
}

}  // namespace numir::clientflow
