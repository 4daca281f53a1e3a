/*
 * Turns route plans into a JSON ledger on disk and back, and compares two plans to find which rows
 * to add and which to remove. LedgerOf flattens a plan to text rows, Encode and Store::Save write
 * them, and Store::Load checks them before Ledger::Plan parses them again into addresses and
 * prefixes. Reconcile matches rows by their Key() text, so that text must come out the same after
 * a round trip. KeepAdopted belongs before LedgerOf, since the ledger records only the adoptions
 * the plan carries.
 */
#include "internal/windowsroute/ledger.h"

#include <map>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"

namespace numir::windowsroute {
namespace {

// The file record: lists that are empty are written as null.
struct ledgerFile {
  int64_t Version = 0;
  std::string Digest;
  bool Scoped = false;
  // An unset list becomes null; on reading, null and [] both end as an empty vector.
  std::optional<std::vector<ledgerAddr>> Addresses;
  std::optional<std::vector<ledgerRoute>> Routes;

  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("version", &ledgerFile::Version), Field("digest", &ledgerFile::Digest),
                      Field("scoped", &ledgerFile::Scoped), Field("addresses", &ledgerFile::Addresses),
                      Field("routes", &ledgerFile::Routes)};
  }
};

template <class Row, class KeyFn>
std::map<std::string, Row> Index(const std::vector<Row>& rows, KeyFn key) {
  std::map<std::string, Row> out;
  for (const auto& r : rows) out[key(r)] = r;  // a later row replaces an earlier one
  return out;
}

// Tries each text the way Ledger::Plan will and drops the parsed values. An empty text passes: it
// stands for an invalid prefix or an on-link hop, which LedgerOf writes that way.
base::Status CheckRows(const Ledger& l) {
  for (const auto& a : l.Addresses) {
    if (a.Prefix.empty()) continue;
    if (auto r = base::ParsePrefix(a.Prefix); !r) return base::Fail(r.error());
  }
  for (const auto& r : l.Routes) {
    if (!r.Dest.empty()) {
      if (auto d = base::ParsePrefix(r.Dest); !d) return base::Fail(d.error());
    }
    if (!r.NextHop.empty()) {
      if (auto h = base::ParseAddr(r.NextHop); !h) return base::Fail(h.error());
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> Encode(const Ledger& l) {
  ledgerFile f{l.Version, l.Digest, l.Scoped, std::nullopt, std::nullopt};
  if (!l.Addresses.empty()) f.Addresses = l.Addresses;
  if (!l.Routes.empty()) f.Routes = l.Routes;
  return base::json::MarshalIndent(f, "", "  ", true);
}

Ledger LedgerOf(const Plan& p) {
  Ledger l;
  l.Version = kLedgerVersion;
  l.Digest = p.Meta.Digest;
  l.Scoped = p.Meta.Scoped;
  for (const auto& a : p.Addresses) {
    l.Addresses.push_back(ledgerAddr{a.LUID, a.Index, a.Prefix.IsValid() ? a.Prefix.String() : "", a.Reason});
  }
  for (const auto& r : p.Routes) {
    l.Routes.push_back(ledgerRoute{r.LUID, r.Index, r.Dest.IsValid() ? r.Dest.String() : "",
                                   r.NextHop.IsValid() ? r.NextHop.String() : "", r.Metric, r.Reason, r.Adopted});
  }
  return l;
}

// Undoes LedgerOf. The counts are taken from the rows and the digest is copied, not computed
// again; the remaining Meta fields, such as Mode, keep their defaults.
base::Result<Plan> Ledger::Plan() const {
  windowsroute::Plan p;
  for (const auto& a : Addresses) {
    base::IPPrefix pre;
    if (!a.Prefix.empty()) {
      auto r = base::ParsePrefix(a.Prefix);
      if (!r) return base::Fail(base::Errorf("windowsroute: a ledger address does not read: %w", r.error()));
      pre = *r;
    }
    p.Addresses.push_back(Address{a.LUID, a.Index, pre, a.Reason});
  }
  for (const auto& r : Routes) {
    base::IPPrefix dest;
    if (!r.Dest.empty()) {
      auto d = base::ParsePrefix(r.Dest);
      if (!d) return base::Fail(base::Errorf("windowsroute: a ledger route does not read: %w", d.error()));
      dest = *d;
    }
    base::IPAddr hop;
    if (!r.NextHop.empty()) {
      auto h = base::ParseAddr(r.NextHop);
      if (!h) return base::Fail(base::Errorf("windowsroute: a ledger route's next hop does not read: %w", h.error()));
      hop = *h;
    }
    p.Routes.push_back(Route{r.LUID, r.Index, dest, hop, r.Metric, r.Reason, r.AdoptedMetric});
  }
  p.Meta.Addresses = static_cast<int64_t>(p.Addresses.size());
  p.Meta.Routes = static_cast<int64_t>(p.Routes.size());
  p.Meta.Scoped = Scoped;
  p.Meta.Digest = Digest;
  return p;
}

std::string Ledger::String() const {
  return base::Sprintf("ledger v%d digest=%s scoped=%v: %d addresses, %d routes", Version, Digest, Scoped,
                       static_cast<int64_t>(Addresses.size()), static_cast<int64_t>(Routes.size()));
}

Diff Reconcile(const Plan& wanted, const Plan& installed) {
  Diff d;
  auto akey = [](const Address& a) { return a.Key(); };
  auto rkey = [](const Route& r) { return r.Key(); };
  auto wa = Index(wanted.Addresses, akey), ha = Index(installed.Addresses, akey);
  for (const auto& [k, a] : wa) {
    if (!ha.contains(k)) d.AddAddresses.push_back(a);
  }
  for (const auto& [k, a] : ha) {
    if (!wa.contains(k)) d.RemoveAddresses.push_back(a);
  }
  auto wr = Index(wanted.Routes, rkey), hr = Index(installed.Routes, rkey);
  for (const auto& [k, r] : wr) {
    auto h = hr.find(k);
    if (h == hr.end()) {
      d.AddRoutes.push_back(r);
    } else if (h->second.Metric != r.Metric) {
      Route add = r;
      // Installed metric 7 with adoption 30 against wanted metric 0 gives an added row with metric
      // 0 and adoption 30. Without this line the wanted row's own value would go out instead.
      add.Adopted = h->second.Adopted;
      d.AddRoutes.push_back(std::move(add));
    }
  }
  for (const auto& [k, r] : hr) {
    // Goes in for every installed key, also one about to be removed or given a new metric.
    d.NamedRoutes.insert(k);
    if (!wr.contains(k)) d.RemoveRoutes.push_back(r);
  }
  // The maps already hand the rows out in key order.
  return d;
}

void KeepAdopted(Plan& wanted, const Plan& installed, const std::vector<Route>& adopted) {
  std::map<std::string, uint32_t> was;
  for (const auto& r : installed.Routes) {
    if (r.Adopted) was[r.Key()] = *r.Adopted;
  }
  // Runs second so that a fresh adoption replaces the installed one of the same key. Rows without
  // an adoption are skipped in both loops and cannot erase one.
  for (const auto& r : adopted) {
    if (r.Adopted) was[r.Key()] = *r.Adopted;
  }
  for (auto& r : wanted.Routes) {
    if (auto it = was.find(r.Key()); it != was.end()) r.Adopted = it->second;
  }
}

base::Result<Ledger> Store::Load() const {
  auto data = base::ReadFile(Path);
  if (!data) {
    // A missing file is the normal empty state, not an error; other read failures go back
    // unchanged.
    if (base::Is(data.error(), base::ErrNotExist)) {
      Ledger l;
      l.Version = kLedgerVersion;
      return l;
    }
    return base::Fail(data.error());
  }
  ledgerFile f;
  base::Status st = base::json::Unmarshal(*data, f);
  Ledger l;
  // Fields are copied only after a successful parse. st then takes the result of the row check, so
  // both kinds of failure meet in the one message below.
  if (st) {
    l.Version = f.Version;
    l.Digest = f.Digest;
    l.Scoped = f.Scoped;
    if (f.Addresses) l.Addresses = *f.Addresses;
    if (f.Routes) l.Routes = *f.Routes;
    st = CheckRows(l);
  }
  if (!st) {
    return base::Fail(base::Errorf(
        "windowsroute: the route ledger at %s does not parse (%w); rows this service installed may still be in the "
        "route table and cannot be named",
        Path, st.error()));
  }
  // Older versions pass, so {} loads as version 0. A newer one is refused: Save would stamp it
  // with this build's version.
  if (l.Version > kLedgerVersion) {
    return base::Fail(base::Errorf("windowsroute: the route ledger at %s is version %d and this build understands %d",
                                   Path, l.Version, kLedgerVersion));
  }
  return l;
}

base::Status Store::Save(Ledger l) const {
  // l is a copy, so the stamp does not reach the caller's ledger.
  l.Version = kLedgerVersion;
  // Encoding comes first: if it fails, neither the directory nor the old file has been touched.
  NUMIR_TRY(std::string text, Encode(l));
  NUMIR_TRY_STATUS(durable::MkdirAllSync(base::Dir(Path), 0700));
  return durable::WriteFile(Path, text, 0600);
}

base::Status Store::Clear() const {
  base::Status st = base::Remove(Path);
  // Already gone counts as cleared, so a second call succeeds.
  if (!st && base::Is(st.error(), base::ErrNotExist)) return base::Ok();
  return st;
}

}  // namespace numir::windowsroute
