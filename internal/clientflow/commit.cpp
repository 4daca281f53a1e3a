// Staging, the commit rules, promotion and the authority disable.
#include "internal/clientflow/commit.h"

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/text_internal.h"
#include "internal/clientflow/trial.h"
#include "internal/fleet/floor.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

using detail::short19;
using detail::stamp;

// Only the emergency-disable member of a stored document.
struct disableOnly {
  bool emergencyDisable = false;
  static constexpr std::string_view kJsonName = "disableOnly";
  static auto JsonFields() { return std::tuple{base::json::Field("emergencyDisable", &disableOnly::emergencyDisable)}; }
};

}  // namespace

bool bodyIsDisabled(std::string_view body) {
  if (body.empty()) return false;
  disableOnly d;
  if (!base::json::Unmarshal(body, d)) return false;
  return d.emergencyDisable;
}

bool bodyIsDisabled(std::span<const uint8_t> body) {
  return bodyIsDisabled(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

base::Status advanceLineage(Adopted& rec, const clientgen::Verified& v, base::Time at) {
  const lineage::Lineage& l = v.Doc.Lineage;
  if (!l.ClusterID.empty() || l.IssuerEpoch != 0) {
    if (v.LineageVerdict != lineage::Advance && v.LineageVerdict != lineage::Migration) {
      return Fail(Errorf("refusing to advance the lineage floor on verdict %q (%s)", v.LineageVerdict.String(),
                         v.LineageWhy));
    }
    NUMIR_TRY(lineage::Floor next, lineage::Apply(rec.LineageFloor, v.LineageVerdict, l, v.Doc.PublicationRevision));
    rec.LineageFloor = std::move(next);
    if (rec.LegacyWindow.ClosedAt.IsZero()) {
      rec.LegacyWindow =
          rec.LegacyWindow.Close(at, "this device accepted a document carrying publication lineage " + l.ID());
    }
    return base::Ok();
  }
  if (rec.LegacyWindow.OpenedAt.IsZero()) rec.LegacyWindow = rec.LegacyWindow.Open(at);
  return base::Ok();
}

// --- the staged subject ------------------------------------------------------------------

stagedClient::~stagedClient() = default;

void stagedClient::attach(const Proof& p) { proof = std::make_unique<Proof>(p); }

bool stagedClient::proved() const { return proof != nullptr; }

base::Status stagedClient::Promote() {
  if (ad.Body.empty()) return Fail(Error("refusing to promote an empty configuration"));
  if (!proof) return Fail(Error("refusing to make a configuration durable with no proof that it works"));
  Adopted rec = ad;
  rec.ProvenAt = proof->HandshakeAt;
  rec.ProvenStrength = proof->Strength.String();
  rec.ProvenHow = proof->How;
  const bool was_disabled = c->vetoStands();
  NUMIR_TRY_STATUS(writeJSONPrivate(base::Join(c->dir(), kAdoptedFile), rec));
  ad = std::move(rec);
  c->logf("[candidate_trial_passed] configuration generation %d revision %d is DURABLE: it handshaked (%s)",
          ad.Generation, ad.Revision, ad.ProvenHow);
  if (was_disabled) {
    c->logf("[recovered] this device was under an authority disable and is no longer: generation %d revision %d was "
            "explicitly allowed and has been shown to work",
            ad.Generation, ad.Revision);
  }
  if (auto r = base::Remove(base::Join(c->dir(), kStagedFile)); !r && !base::Is(r.error(), base::ErrNotExist)) {
    c->logf("the promoted configuration could not be removed from staging: %v", r.error());
  }
  return base::Ok();
}

base::Status stagedClient::Drop() {
  if (auto r = base::Remove(base::Join(c->dir(), kStagedFile)); !r && !base::Is(r.error(), base::ErrNotExist)) {
    return Fail(r.error());
  }
  return base::Ok();
}

// --- staging -----------------------------------------------------------------------------

base::Result<Adopted> Client::nextAdopted(const Accepted& a) {
  Adopted rec = loadAdopted();
  const clientgen::Document& doc = a.Verified.Doc;
  rec.Generation = doc.Generation;
  rec.Revision = doc.Revision;
  rec.PublicationRevision = doc.PublicationRevision;
  rec.TrustBundleVersion = doc.TrustBundleVersion;
  rec.Digest = a.Verified.Digest;
  NUMIR_TRY_STATUS(advanceLineage(rec, a.Verified, now()));
  rec.Body = a.Body;
  rec.Signature = a.Signature;
  return rec;
}

base::Result<Adopted> Client::stage(const Accepted& a) {
  NUMIR_TRY(Adopted rec, nextAdopted(a));
  NUMIR_TRY_STATUS(writeJSONPrivate(base::Join(dir(), kStagedFile), rec));
  return rec;
}

std::unique_ptr<stagedClient> Client::stagedSubject() {
  std::optional<Adopted> s = loadStaged();
  if (!s) return nullptr;
  std::string dig = s->Digest;
  std::string act = clientgen::ActivationIDOf(base::AsText(s->Body));
  return std::make_unique<stagedClient>(this, std::move(*s), std::move(dig), std::move(act));
}

std::optional<clientflow::stagedStatus> Client::stagedStatus() const {
  std::optional<Adopted> s = loadStaged();
  if (!s) return std::nullopt;
  return clientflow::stagedStatus{s->Generation, s->Revision, s->Digest};
}

bool Client::durableUsable(const Adopted* d) {
  if (d == nullptr || d->Digest.empty()) return false;
  if (hooks().durableVerified) return hooks().durableVerified(*d);
  auto id = LoadIdentity();
  if (!id) return true;
  auto stores = trustStores();
  if (!stores) return true;
  return lastKnownGood(*id, *d, &stores->Config).has_value();
}

std::string Client::reopensRefutation(const fleet::ActivationRecord* r, std::string_view id, const Adopted* d) {
  if (r == nullptr || !r->Rejected() || id.empty() || durableUsable(d)) return "";
  if (d != nullptr && clientgen::ActivationIDOf(base::AsText(d->Body)) == id) return "durable";
  if (d != nullptr && bodyIsDisabled(d->Body)) return "";
  return "nothing_usable";
}

bool Client::vetoStands() const { return bodyIsDisabled(loadAdopted().Body); }

// --- the commit rules --------------------------------------------------------------------

base::Result<std::optional<Accepted>> Client::commitOrStage(const Accepted& a) {
  const Adopted d = loadAdopted();
  const clientgen::Document& doc = a.Verified.Doc;
  const std::string id = clientgen::ActivationIDOf(base::AsText(a.Body));
  const fleet::Store store{dir()};

  // 1. The durable configuration served again: the ledger has nothing to say about it.
  if (!d.Digest.empty() && d.Digest == a.Verified.Digest) {
    if (std::optional<Adopted> s = loadStaged()) {
      logf("the control plane is serving the configuration this device has proved; discarding the staged generation "
           "%d revision %d",
           s->Generation, s->Revision);
      (void)base::Remove(base::Join(dir(), kStagedFile));
    }
    base::Status w = writeJSONPrivate(base::Join(dir(), kAdoptedFile), d);
    if (!w) return Fail(w.error());
    return std::optional<Accepted>(a);
  }

  auto record = [&](const fleet::ClientState& st) -> fleet::ActivationCopy {
    if (id.empty()) return std::nullopt;
    return st.Activation(id);
  };

  // 2. Without the fleet state the ledger rules are skipped.
  if (base::Result<fleet::ClientState> loaded = store.Load()) {
    fleet::ClientState& st = *loaded;

    // 3. One new trial for a refutation reached under superseded rules.
    if (fleet::ActivationCopy r = record(st); r && r->AmnestyDue()) {
      const fleet::ActivationRecord before = *r;
      if (auto [copy, granted] = st.GrantLegacyAmnesty(id, now()); granted) {
        (void)copy;
        NUMIR_TRY_STATUS(store.Save(st));
        logf("[legacy_verdict_amnesty] configuration generation %d revision %d (%s) was REFUTED by a build whose "
             "verdict rules are superseded (rules %d < %d; %d attempt(s) at %s: %s). It gets ONE new trial under the "
             "current rules; if that trial refutes it, the refutation is final.",
             doc.Generation, doc.Revision, short19(id), before.Rules, fleet::kVerdictRules, before.Attempts,
             stamp(before.DecidedAt), before.Why);
      }
    }

    // 4. A refutation set aside when refusing would leave nothing usable.
    {
      fleet::ActivationCopy r = record(st);
      const std::string rule = reopensRefutation(r ? &*r : nullptr, id, &d);
      if (!rule.empty()) {
        const fleet::ActivationRecord before = *r;
        if (auto [copy, reopened] = st.ReopenRefutation(id, rule, now()); reopened) {
          (void)copy;
          NUMIR_TRY_STATUS(store.Save(st));
          if (rule == "durable") {
            logf("[durable_refutation_reopened] configuration generation %d revision %d (%s) was REFUTED on this "
                 "device (%d attempt(s) at %s: %s), and it is the configuration this device holds durably, whose copy "
                 "is no longer usable. The refutation is set aside and this reissue goes on trial: a reissue of the "
                 "durable content is never refuted again, and without it this device holds no configuration at all.",
                 doc.Generation, doc.Revision, short19(id), before.Attempts, stamp(before.DecidedAt), before.Why);
          } else {
            const std::string held =
                !d.Digest.empty()
                    ? base::Sprintf("its durable configuration, generation %d revision %d, is no longer usable",
                                    d.Generation, d.Revision)
                    : std::string("it holds no durable configuration — a new or restored device");
            logf("[refutation_reopened_nothing_usable] configuration generation %d revision %d (%s) was REFUTED on "
                 "this device (%d attempt(s) at %s: %s), and this device holds no configuration it can use (%s). The "
                 "refutation is set aside and the configuration goes on trial again: without it this device holds no "
                 "configuration at all, and while it holds none nothing is refuted.",
                 doc.Generation, doc.Revision, short19(id), before.Attempts, stamp(before.DecidedAt), before.Why,
                 held);
          }
        }
      }
    }

    // 5. Measured not working here: never staged again.
    if (fleet::ActivationCopy r = record(st); r && (r->Rejected() || r->Attempts >= kRefuseAttempts)) {
      logf("REFUSING configuration generation %d revision %d: this device has already measured this configuration "
           "(%s) not working — %s. It is not staged, not applied and not tried; this device stays on what it proved.",
           doc.Generation, doc.Revision, short19(id), r->Why);
      if (std::optional<Adopted> s = loadStaged(); s && clientgen::ActivationIDOf(base::AsText(s->Body)) == id) {
        (void)base::Remove(base::Join(dir(), kStagedFile));
      }
      return std::optional<Accepted>();
    }

    // 6. Its last trial reached nothing: wait while the durable one still works.
    if (fleet::ActivationCopy r = record(st); r && r->DeferredAt(now()) && durableUsable(&d)) {
      logf("DEFERRING configuration generation %d revision %d (%s) until %s: its last trial ended without any "
           "evidence about it (no door of it was reached); this device stays on what it proved and offers it a new "
           "trial after that.",
           doc.Generation, doc.Revision, short19(id), stamp(r->DeferredUntil));
      return std::optional<Accepted>();
    }
  }

  // 7. Give-way bookkeeping, over a fresh load.
  if (base::Result<fleet::ClientState> loaded = store.Load()) {
    fleet::ClientState& st = *loaded;
    bool changed = st.MarkGiveWayOpened(id, now());
    changed = st.EndGiveWayChainsExcept(id) || changed;
    if (changed) NUMIR_TRY_STATUS(store.Save(st));
  }

  // 8-9. Staged beside the durable configuration, never over it.
  if (auto s = stage(a); !s) return Fail(s.error());
  logf("configuration generation %d revision %d STAGED, not adopted: it verified and has never been shown to work on "
       "this device",
       doc.Generation, doc.Revision);

  // 10. A failure leaves the staged file for the next trial resolution to discard.
  NUMIR_TRY(std::unique_ptr<outcomeContext> oc, outcomeDeps());

  // 11-12.
  if (base::Status opened = fleettrial::OpenStaged(oc->Deps); !opened) {
    logf("the staged configuration was not put on trial: %v", opened.error());
    logf("[candidate_trial_failed] configuration generation %d revision %d was NOT put on trial and is discarded: %v",
         doc.Generation, doc.Revision, opened.error());
    (void)base::Remove(base::Join(dir(), kStagedFile));
    return std::optional<Accepted>();
  }
  logf("[candidate_trial_started] configuration generation %d revision %d is on TRIAL; it is not durable and a failure "
       "returns this device to what it holds",
       doc.Generation, doc.Revision);
  return std::optional<Accepted>(a);
}

// --- the authority disable ---------------------------------------------------------------

base::Status Client::commitVeto(const Accepted& a) {
  const clientgen::Document& doc = a.Verified.Doc;
  const std::string suffix = doc.DisableReason.empty() ? std::string() : " (" + doc.DisableReason + ")";
  logf("[authority_disabled] the authority DISABLED configuration generation %d revision %d%s; this device will not "
       "run it and will not roll back onto anything it supersedes",
       doc.Generation, doc.Revision, suffix);
  if (std::optional<Adopted> s = loadStaged()) {
    const bool newer = s->Generation > doc.Generation || (s->Generation == doc.Generation && s->Revision > doc.Revision);
    if (newer) {
      logf("[stale_document_rejected] the staged configuration generation %d revision %d is NEWER than the disabling "
           "document and survives it; a failure of it now rolls back onto the disable",
           s->Generation, s->Revision);
    } else {
      if (auto r = base::Remove(base::Join(dir(), kStagedFile)); !r && !base::Is(r.error(), base::ErrNotExist)) {
        return Fail(Errorf("the disabled configuration is still staged and could not be discarded: %w", r.error()));
      }
      logf("[candidate_trial_failed] the staged configuration generation %d revision %d is DISCARDED: the authority "
           "disabled at generation %d revision %d",
           s->Generation, s->Revision, doc.Generation, doc.Revision);
      closeTrialFor();
    }
  }
  NUMIR_TRY(Adopted rec, nextAdopted(a));
  rec.ProvenAt = base::Time{};
  rec.ProvenStrength.clear();
  rec.ProvenHow.clear();
  if (base::Status w = writeJSONPrivate(base::Join(dir(), kAdoptedFile), rec); !w) {
    return Fail(Errorf("the disable could not be made durable: %w", w.error()));
  }
  logf("[authority_disabled] the disable is DURABLE at generation %d revision %d; a restart, a dead issuer and a stale "
       "relay all now find it",
       doc.Generation, doc.Revision);
  return base::Ok();
}

void Client::closeTrialFor() {
  const fleet::Store store{dir()};
  base::Result<fleet::ClientState> st = store.Load();
  if (!st) {
    logf("the trial ledger could not be read while disabling: %v", st.error());
    return;
  }
  st->Trial.reset();
  if (base::Status s = store.Save(*st); !s) logf("the trial ledger could not be written while disabling: %v", s.error());
}

}  // namespace numir::clientflow
