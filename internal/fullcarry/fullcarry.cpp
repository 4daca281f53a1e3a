/*
 * Turns a run's recorded check words into a suite verdict and a list of the checks not passed, and
 * supplies the path-change reason, the result's JSON, the ruling on an IPv6 dial and the identity
 * of a name-server set. Required and verdictOf both walk kCheckOrder and read the words through
 * ByName, and verdictOf takes its pass rule from Required.
 */
#include "internal/fullcarry/fullcarry.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/socket.h"

namespace numir::fullcarry {

// The first difference in this order names the move: if epoch and document both changed, the
// answer is "epoch".
std::string moved(const State& start, const State& now) {
  if (start.Epoch != now.Epoch) return "epoch";
  if (!(start.Rung == now.Rung)) return "rung";
  if (!(start.Doc == now.Doc)) return "document";
  return "";
}

std::string* Checks::ByName(std::string_view name) {
  // The cast to const picks the other overload; without it this one would call itself without end.
  return const_cast<std::string*>(static_cast<const Checks*>(this)->ByName(name));
}

const std::string* Checks::ByName(std::string_view name) const {
  if (name == "smallHttps") return &SmallHTTPS;
  if (name == "body64KiB") return &Body64KiB;
  if (name == "body1MiB") return &Body1MiB;
  if (name == "dnsTunnel") return &DNSTunnel;
  if (name == "egressV4") return &EgressV4;
  if (name == "egressV6") return &EgressV6;
  if (name == "recheck60s") return &Recheck60s;
  if (name == "dnsLeak") return &DNSLeak;
  return nullptr;
}

std::string Result::Marshal() const {
  // Texts and integers only: encoding cannot fail.
  auto out = base::json::Marshal(*this);
  return out ? std::move(*out) : std::string();
}

std::string StartedUTCOf(base::Time t) {
  const std::string full = t.UTC().FormatRFC3339();  // 2026-12-14T20:25:07Z
  // Cuts the seconds instead of rounding: the first 16 characters of the example are
  // 2026-12-14T20:25.
  return full.substr(0, 16) + "Z";
}

std::pair<bool, std::vector<std::string>> Required(const Checks& c) {
  std::vector<std::string> missing;
  for (std::string_view name : kCheckOrder) {
    // The lookup is dereferenced directly, so each name in kCheckOrder must be one that ByName
    // knows.
    const std::string& v = *c.ByName(name);
    const bool passed = v == kPass || (name == "egressV6" && v == kCutOff);
    if (!passed) missing.emplace_back(name);
  }
  return {missing.empty(), std::move(missing)};
}

std::string verdictOf(const Checks& c) {
  bool tested = false;
  for (std::string_view name : kCheckOrder) {
    const std::string& v = *c.ByName(name);
    if (v == kFail || v == kLeak) return std::string(kFail);
    if (v != kNotTested) tested = true;
  }
  // With the other checks at PASS, CUT_OFF on egressV6 gives PASS here, but on egressV4 it falls
  // through to INCONCLUSIVE.
  if (Required(c).first) return std::string(kPass);
  return std::string(tested ? kInconclusive : kNotTested);
}

std::pair<std::string, std::string> ipv6DialVerdict(bool run_ended, const base::Error& dial_err,
                                                    bool vpn_owns_ipv6_default) {
  // Comes before the error is read, so a dial whose run has ended is not counted as a leak even if
  // it connected.
  if (run_ended) return {std::string(kInconclusive), "cancelled"};
  if (!dial_err) return {std::string(kLeak), "leak"};
  if (base::Is(dial_err, ErrNoOrdinaryRoute)) return {std::string(kInconclusive), "no_ordinary"};
  if (base::Is(dial_err, base::ErrConnRefused) || base::Is(dial_err, base::ErrConnReset)) {
    return {std::string(kLeak), "leak"};
  }
  if (vpn_owns_ipv6_default) return {std::string(kCutOff), ""};
  return {std::string(kInconclusive), "underlay"};
}

base::Result<ResolverSet> ResolverSetOf(const std::vector<std::string>& servers) {
  if (servers.empty()) return base::Fail(base::NewError("fullcarry: the document names no DNS server"));
  ResolverSet set;
  for (const std::string& s : servers) {
    auto addr = base::ParseAddr(s);
    if (!addr) return base::Fail(base::NewError("fullcarry: a DNS server is not a literal IP address"));
    if (!addr->Zone().empty()) return base::Fail(base::NewError("fullcarry: a DNS server carries a zone"));
    // Duplicates are looked for in the parsed address's text, not in the input's spelling.
    std::string text = addr->String();
    if (std::find(set.Sorted.begin(), set.Sorted.end(), text) != set.Sorted.end()) {
      return base::Fail(base::NewError("fullcarry: a DNS server is named twice"));
    }
    set.Sorted.push_back(std::move(text));
  }
  std::sort(set.Sorted.begin(), set.Sorted.end());
  // Address texts need no escaping.
  std::string json = "[";
  for (size_t i = 0; i < set.Sorted.size(); ++i) {
    if (i > 0) json.push_back(',');
    json += "\"" + set.Sorted[i] + "\"";
  }
  json.push_back(']');
  set.Digest = base::HexEncode(base::Sha256(std::string_view(json)));
  set.ID = "dns:" + set.Digest.substr(0, 16);
  return set;
}

}  // namespace numir::fullcarry
