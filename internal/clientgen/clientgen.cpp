#include "internal/clientgen/clientgen.h"

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_secret.h"
#include "internal/base/trim_space.h"
#include "internal/epid/epid.h"

namespace numir::clientgen {

using base::Errorf;
using base::Fail;

namespace {

VerifyOutcome Refuse(base::Error err) { return {std::nullopt, std::move(err)}; }

// A leading decimal number as the C library reads one: leading white space and a sign
// allowed, reading stops at the first non-digit, nothing readable is 0. Saturates.
int64_t LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    int d = s[i] - '0';
    if (v > (INT64_MAX - d) / 10) {
      v = INT64_MAX;
      break;
    }
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

base::Status CheckFailureDomains(const HealthPolicy& h) {
  std::vector<std::string> domains;
  for (const auto& t : h.Tunnel) {
    if (t.Kind != "dns" && t.Kind != "tcp" && t.Kind != "udp") continue;
    if (base::TrimSpace(t.FailureDomain).empty()) {
      return Fail(Errorf("%w: tunnel target %s (%s) declares no failureDomain; two unlabelled signals are treated as "
                         "dependent, so their conjunction can never condemn the tunnel",
                         ErrMalformedDocument, t.ID, t.Kind));
    }
    domains.push_back(t.FailureDomain);
  }
  if (domains.size() > 1 &&
      std::all_of(domains.begin(), domains.end(), [&](const std::string& d) { return d == domains[0]; })) {
    return Fail(Errorf("%w: every tunnel target shares failure domain %q; one outage there would look exactly like a "
                       "dead tunnel and move the whole fleet",
                       ErrMalformedDocument, domains[0]));
  }
  return base::Ok();
}

}  // namespace

bool VersionBelow(std::string_view a, std::string_view b) {
  auto pa = SplitDots(a), pb = SplitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    int64_t x = i < pa.size() ? LeadingNumber(pa[i]) : 0;
    int64_t y = i < pb.size() ? LeadingNumber(pb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::vector<TransportRef> Document::Ladder() const {
  std::vector<TransportRef> out = Transports.value_or(std::vector<TransportRef>{});
  std::stable_sort(out.begin(), out.end(),
                   [](const TransportRef& a, const TransportRef& b) { return a.Order < b.Order; });
  return out;
}

std::string Document::NodeOf(const TransportRef& rung) const {
  return rung.NodeID.empty() ? ServerIdentity.NodeID : rung.NodeID;
}

std::string NodeOf(const Document* doc, const TransportRef& rung) {
  if (doc == nullptr) return "";
  return doc->NodeOf(rung);
}

lineage::Position Document::Position() const { return {Lineage, PublicationRevision}; }

bool Document::Newer(uint64_t generation, uint64_t revision) const {
  return Generation > generation || (Generation == generation && Revision > revision);
}

std::string LineageRefusal::Error() const {
  return base::Sprintf("%s: %s: %s (document at %s, device floor at %s)", ErrOlderGeneration.message(),
                       Verdict.String(), Why, Position.String(), Floor.Position.String());
}

base::Error LineageRefusal::AsError() const { return base::Error::WithPayload(Error(), *this, {ErrOlderGeneration}); }

std::pair<base::Time, bool> NotBeforeOf(const base::Error& err) {
  const notYetValid* n = base::As<notYetValid>(err);
  if (n == nullptr || n->NotBefore.IsZero()) return {base::Time{}, false};
  return {n->NotBefore, true};
}

base::Status CheckNoRestartClass(const Document& doc) {
  const std::vector<TransportRef> ladder = doc.Ladder();
  if (ladder.size() < 2) return base::Ok();
  auto params = [](const TransportRef& r) {
    return r.Engine ? r.Engine->DeviceScoped() : engprofile::DeviceScoped{};
  };
  const engprofile::DeviceScoped first = params(ladder[0]);
  for (size_t i = 1; i < ladder.size(); i++) {
    auto diff = engprofile::DeviceScopedDiff(first, params(ladder[i]));
    if (!diff.empty()) {
      return Fail(Errorf("%w: rungs %s and %s differ on %v. A device moving between them would have to restart its "
                         "engine, and this protocol has no candidate-runtime mechanism; declare one device-scoped "
                         "profile for the whole document",
                         ErrRestartClass, ladder[0].ID, ladder[i].ID, diff));
    }
  }
  return base::Ok();
}

VerifyOutcome Verify(const VerifyInput& in) {
  // 1. The signature over the bytes as served, before anything reads them.
  if (in.Store == nullptr) {
    return Refuse(Errorf("client generation signature: %w", Errorf("%w: no trust store", signing::ErrNoUsableKey)));
  }
  auto sig = signing::Verify(in.Payload, in.Signature, *in.Store, in.Now);
  if (!sig) return Refuse(Errorf("client generation signature: %w", sig.error()));

  // 2-3. Strict decoding of one value; only white space may follow.
  Document doc;
  base::json::DecodeOptions strict;
  strict.strict = true;
  strict.allow_trailing = true;
  size_t end = 0;
  if (auto st = base::json::Unmarshal(in.Payload, doc, strict, &end); !st) {
    // The rung payloads hold keys: the reader's text must not quote input bytes.
    return Refuse(Errorf("%w: %s", ErrMalformedDocument, base::json::TextWithoutInput(st.error())));
  }
  if (base::json::HasTrailingData(in.Payload, end)) return Refuse(Errorf("%w: trailing data", ErrMalformedDocument));

  // 4-8. What the document is and whom it addresses.
  if (doc.Kind != kKind || doc.SchemaVersion != 1) {
    return Refuse(Errorf("%w: kind=%q schemaVersion=%d", ErrMalformedDocument, doc.Kind, doc.SchemaVersion));
  }
  if (in.TrustBundleVersion != 0 && doc.TrustBundleVersion < in.TrustBundleVersion) {
    return Refuse(Errorf("%w: document names %d, device holds %d", ErrOlderTrustBundle, doc.TrustBundleVersion,
                         in.TrustBundleVersion));
  }
  if (!in.ClientID.empty() && in.ClientID != doc.ClientID) {
    return Refuse(Errorf("%w: %s", ErrWrongClient, doc.ClientID));
  }
  if (!in.DeviceKey.empty() && in.DeviceKey != doc.ClientIdentity.PublicKey) return Refuse(ErrWrongDeviceKey);
  if (!in.Nonce.empty() && in.Nonce != doc.Nonce) return Refuse(ErrNonceMismatch);

  // 9. The validity window, with clock skew either side.
  if (in.Now.Add(kClockSkew).Before(doc.NotBefore)) {
    std::string text = base::Sprintf("%v: notBefore %s", ErrOutsideWindow, doc.NotBefore.FormatRFC3339());
    return Refuse(base::Error::WithPayload(std::move(text), notYetValid{doc.NotBefore},
                                           {ErrOutsideWindow, ErrNotYetValid}));
  }
  if (in.Now.Add(-kClockSkew).After(doc.ExpiresAt)) {
    return Refuse(Errorf("%w: expiresAt %s", ErrOutsideWindow, doc.ExpiresAt.FormatRFC3339()));
  }

  // 10-12. Re-issue and rollback.
  const std::string digest = signing::Digest(in.Payload);
  if (in.HaveGeneration != 0 || in.HaveRevision != 0) {
    if (doc.Generation == in.HaveGeneration && doc.Revision == in.HaveRevision) {
      if (!in.HaveDigest.empty() && in.HaveDigest != digest) {
        return Refuse(Errorf("%w: generation %d revision %d re-issued with different content", ErrOlderGeneration,
                             doc.Generation, doc.Revision));
      }
    } else if (!doc.Newer(in.HaveGeneration, in.HaveRevision)) {
      return Refuse(Errorf("%w: offered %d.%d, device holds %d.%d", ErrOlderGeneration, doc.Generation, doc.Revision,
                           in.HaveGeneration, in.HaveRevision));
    }
  }
  if (doc.AntiRollback.MinGeneration > doc.Generation) {
    return Refuse(Errorf("%w: document declares a floor of %d and is %d", ErrOlderGeneration,
                         doc.AntiRollback.MinGeneration, doc.Generation));
  }

  // 13. Publication lineage.
  Verified v;
  const bool device_has_floor = !in.Floor.Position.Lineage.Zero() || in.Floor.HighestEpochSeen > 0;
  if (!doc.Lineage.Zero()) {
    lineage::Judgement j = lineage::Compare(in.Floor, doc.Lineage, doc.PublicationRevision, doc.LineageTransitions,
                                            in.VerifyTransition);
    if (!j.Verdict.OK()) return Refuse(LineageRefusal{j.Verdict, j.Reason, doc.Position(), in.Floor}.AsError());
    v.LineageVerdict = j.Verdict;
    v.LineageWhy = j.Reason;
  } else if (device_has_floor) {
    return Refuse(Errorf("%w: this device holds a publication lineage (%s) and the document carries none; a document "
                         "without a lineage cannot be ordered against one that has it",
                         ErrOlderGeneration, in.Floor.Position.Lineage.ID()));
  } else {
    auto state = in.LegacyWindow.Closed(in.Now, in.LegacyWindowLength);
    if (state.closed) {
      return Refuse(Errorf("%w: this document carries no publication lineage and %s", ErrOlderGeneration, state.reason));
    }
    if (in.HavePublicationRevision != 0 && doc.PublicationRevision != 0 &&
        doc.PublicationRevision < in.HavePublicationRevision) {
      return Refuse(Errorf("%w: document carries publication revision %d, device holds %d", ErrOlderGeneration,
                           doc.PublicationRevision, in.HavePublicationRevision));
    }
  }

  // 14. Build version.
  if (!doc.MinClientVersion.empty() && !in.BuildVersion.empty() && VersionBelow(in.BuildVersion, doc.MinClientVersion)) {
    return Refuse(Errorf("%w: build %s, document requires %s", ErrBuildTooOld, in.BuildVersion, doc.MinClientVersion));
  }

  // 15. Capabilities the ladder needs.
  const std::vector<TransportRef> ladder = doc.Ladder();
  int64_t survivors = 0;
  bool primary = false;
  for (const auto& r : ladder) {
    std::vector<std::string> reasons;
    if (in.Capabilities) {
      for (const auto& c : r.RequiredCapabilities) {
        if (!in.Capabilities->contains(c)) reasons.push_back(c);
      }
    }
    if (epid::KindOf(r.Kind) == epid::Class::kUnknown) reasons.push_back("kind:" + r.Kind);
    if (reasons.empty()) {
      survivors++;
      if (r.Order == 0) primary = true;
      continue;
    }
    if (r.Required || doc.UnknownTransportPolicy == "reject") {
      return Refuse(Errorf("%w: transport %s needs %v", ErrRequiredTransport, r.ID, reasons));
    }
    v.SkippedRungs[r.ID] = std::move(reasons);
  }
  const int64_t min_viable = std::max<int64_t>(doc.MinViableLadder, 1);
  if (!primary || survivors < min_viable) {
    return Refuse(Errorf("%w: %d rungs survive, minViableLadder is %d, primary supported=%v", ErrNoViableLadder,
                         survivors, min_viable, primary));
  }

  // 16-17. One engine profile for the whole ladder; independent tunnel signals.
  if (auto st = CheckNoRestartClass(doc); !st) return Refuse(st.error());
  if (auto st = CheckFailureDomains(doc.Health); !st) return Refuse(st.error());

  // 18. Accepted, unless the issuer switched it off.
  v.Digest = digest;
  v.KeyID = sig->KeyID;
  base::Error err;
  if (doc.EmergencyDisable) err = Errorf("%w: %s", ErrEmergencyDisable, doc.DisableReason);
  v.Doc = std::move(doc);
  return {std::move(v), std::move(err)};
}

}  // namespace numir::clientgen
