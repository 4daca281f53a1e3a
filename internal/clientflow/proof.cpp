// Judging a connect's proof report, whether a proof is needed, and the trial status JSON.
#include <string>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/trial.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

std::string orNoReason(std::string_view why) {
  return base::TrimSpace(why).empty() ? std::string("no reason given") : std::string(why);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::optional<base::IPAddr> parseAssigned(std::string_view assigned) {
  std::string_view s = base::TrimSpace(assigned);
  if (size_t slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  auto ip = base::ParseAddr(s);
  if (!ip) return std::nullopt;
  return *ip;
}

base::Status insideTunnel(std::string_view local, const std::vector<std::string>& assigned) {
  if (local.empty()) {
    return Fail(Error("the platform did not report which address the TLS session completed from, so it is not "
                      "established that it went through this tunnel"));
  }
  base::IPAddr ip;
  if (auto direct = base::ParseAddr(base::TrimSpace(local))) {
    ip = *direct;
  } else if (auto hp = base::SplitHostPort(base::TrimSpace(local)); hp && base::ParseAddr(hp->host)) {
    ip = *base::ParseAddr(hp->host);
  } else {
    return Fail(Errorf("the platform reported %q as the address the TLS session completed from and it is not an address",
                       local));
  }
  if (assigned.empty()) {
    return Fail(Error("this document assigns no address, so no session can be shown to have travelled through its "
                      "tunnel"));
  }
  for (const std::string& a : assigned) {
    std::optional<base::IPAddr> want = parseAssigned(a);
    if (want && want->Unmap() == ip.Unmap()) return base::Ok();
  }
  return Fail(Errorf("the TLS session completed from %s and this document assigns %s; a session from an address this "
                     "document did not assign did not travel through this tunnel",
                     ip.String(), joined(assigned)));
}

base::Result<Proof> Judge(const std::vector<std::string>& assigned, base::Time applied, const Report& r) {
  if (r.HandshakeUnixMs <= 0) return Fail(Errorf("%w: the engine reported no handshake", ErrNotProved));
  const base::Time hs = base::Time::FromUnixMilli(r.HandshakeUnixMs).UTC();
  if (!applied.IsZero() && hs.Before(applied)) {
    return Fail(Errorf("%w: the newest handshake is %s and the configuration was applied at %s, so that handshake "
                       "belongs to the configuration being replaced",
                       ErrNotProved, hs.FormatRFC3339Nano(), applied.UTC().FormatRFC3339Nano()));
  }
  // The counters come from a report a process outside this one wrote: a negative count
  // is no measurement, and only two non-negative ones subtract without overflow.
  if (r.RxBytes < 0 || r.RxAtApplyBytes < 0 || r.TxBytes < 0) {
    return Fail(Errorf("%w: the engine reported a negative byte count (rxBytes %d, rxAtApplyBytes %d, txBytes %d)",
                       ErrNotProved, r.RxBytes, r.RxAtApplyBytes, r.TxBytes));
  }
  const int64_t beyond = r.RxBytes - r.RxAtApplyBytes;
  const int64_t need = (!r.ProbeUnsupported && r.DNSOK && r.TLSOK) ? kProbedBytes : kUnprobedBytes;
  if (beyond < need) {
    return Fail(Errorf("%w: the peer handshaked and then sent %d bytes, which is under the %d that distinguishes a "
                       "tunnel carrying traffic from one that completed a handshake into a path that drops everything "
                       "larger (this device transmitted %d bytes over the same interval)",
                       ErrNotProved, beyond, need, r.TxBytes));
  }
  const std::string at = hs.FormatRFC3339();
  if (r.ProbeUnsupported) {
    return Proof{hs, StrengthDataPath,
                 base::Sprintf("handshake at %s after the apply, and %d bytes received from the peer beyond it. THE "
                               "END-TO-END PROBE DID NOT RUN (%s), so it is NOT established that names resolve or that "
                               "TLS completes through this tunnel",
                               at, beyond, orNoReason(r.ProbeWhy))};
  }
  if (!r.DNSOK) {
    return Fail(Errorf("%w: no name resolved through this tunnel's DNS servers (%s)", ErrNotProved,
                       orNoReason(r.DNSWhy)));
  }
  if (!r.TLSOK) {
    return Fail(Errorf("%w: no TLS session completed through this tunnel (%s)", ErrNotProved, orNoReason(r.TLSWhy)));
  }
  if (base::Status in = insideTunnel(r.LocalAddr, assigned); !in) {
    return Fail(Errorf("%w: %s", ErrNotProved, in.error().message()));
  }
  const std::string host = base::TrimSpace(r.DNSHost).empty() ? std::string("a name") : r.DNSHost;
  return Proof{hs, StrengthEndToEnd,
               base::Sprintf("handshake at %s after the apply; %d bytes received from the peer beyond it; %s resolved "
                             "through this tunnel's DNS in %d ms; a TLS session completed in %d ms from %s, which is an "
                             "address this document assigned",
                             at, beyond, host, r.DNSMs, r.TLSMs, r.LocalAddr)};
}

base::Result<Report> ParseReport(std::string_view text) {
  Report r;
  if (base::Status s = base::json::Unmarshal(text, r); !s) {
    return Fail(Errorf("the proof report is not valid JSON: %w", s.error()));
  }
  return r;
}

proofNeedResult proofNeed(std::string_view id, const fleet::ActivationRecord* rec) {
  const std::string short_id(id.substr(0, 19));
  if (id.empty()) {
    return {true,
            "the configuration this device is running has no computable identity, and a subject that cannot be named "
            "cannot carry a verdict"};
  }
  if (rec == nullptr) return {true, base::Sprintf("this device holds no verdict about configuration %s", short_id)};
  if (rec->Verdict == fleet::kVerdictRejected) {
    return {true, base::Sprintf("configuration %s was REFUTED on this device (%s)", short_id, rec->Why)};
  }
  if (rec->Verdict == fleet::kVerdictProved) {
    return {false, base::Sprintf("configuration %s was measured working on this device at %s", short_id,
                                 rec->DecidedAt.UTC().FormatRFC3339())};
  }
  return {true, base::Sprintf("configuration %s is undecided after %d attempt(s)", short_id, rec->Attempts)};
}

ledgerEntry ledgerEntryOf(const fleet::ActivationRecord& r) {
  ledgerEntry e;
  e.ID = r.ID;
  e.Generation = r.Generation;
  e.Revision = r.Revision;
  e.Attempts = r.Attempts;
  e.Verdict = r.Verdict;
  e.Why = r.Why;
  e.LastError = r.LastError;
  e.Rules = r.Rules;
  if (r.Amnesty) e.AmnestyAt = r.Amnesty->GrantedAt;
  e.Unreached = r.Unreached;
  if (!r.DeferredUntil.IsZero() && r.DurableFails < r.GiveWayLimit()) e.DeferredUntil = r.DeferredUntil;
  e.DurableFails = r.DurableFails;
  if (!r.DurableCarriedAt.IsZero()) e.DurableCarriedAt = r.DurableCarriedAt;
  e.DeferralGaveWay = r.DurableGaveWay();
  e.GiveWays = r.GiveWays;
  return e;
}

std::string TrialStatusJSON(const TrialStatus& s) {
  auto out = base::json::Marshal(s);
  if (!out) return "{}";
  return *out;
}

}  // namespace numir::clientflow
