#include "internal/base/format.h"
#include "mobile/core.h"
#include "mobile/internal.h"

namespace numir::mobile {

std::string docDigest16(std::string_view digest) { return clientflow::digestPrefix(digest, 16); }

WindowsDoc windowsDocOf(const clientflow::Accepted* acc) {
  WindowsDoc d;
  if (!acc) return d;
  const auto& doc = acc->Verified.Doc;
  d.AllowLAN = doc.KillSwitch.AllowLan;
  d.Generation = doc.Generation;
  d.Revision = doc.Revision;
  d.PublicationRevision = doc.PublicationRevision;
  d.DocDigest = docDigest16(acc->Verified.Digest);
  d.MinClientVersion = doc.MinClientVersion;
  return d;
}

base::Error errNoWindowsRung(int64_t skipped) {
  return base::NewError(base::Sprintf("this configuration offers this device no door yet (skipped: %d)", skipped));
}

std::pair<std::vector<int64_t>, int64_t> Client::windowsAdmitted(const clientflow::Accepted& acc) {
  return windowsAdmittedWith(acc, core::NeverPlaceNodes(*c_, clock_->Now()),
                             [&](int64_t i) { return core::Profile(*c_, acc, i); });
}

std::pair<std::vector<int64_t>, int64_t> windowsAdmittedWith(const clientflow::Accepted& acc,
                                                             const std::optional<std::set<std::string>>& never,
                                                             const ProfileFn& profile) {
  if (!never || never->empty()) return {{}, 0};
  std::vector<int64_t> admitted;
  int64_t skipped = 0;
  const auto& transports = acc.Verified.Doc.Transports;
  const int64_t n = transports ? int64_t(transports->size()) : 0;
  for (int64_t i = 0; i < n; i++) {
    auto p = profile(i);
    if (!p && core::IsNoTransport(p.error())) break;
    if (p && never->contains(p->NodeID)) {
      skipped++;
      continue;
    }
    admitted.push_back(i);
  }
  if (skipped == 0) return {{}, 0};
  return {std::move(admitted), skipped};
}

std::pair<std::string, WindowsDoc> Client::WindowsProfileJSON(int64_t index) {
  auto acc = core::Offline(*c_);
  if (!acc) return {boundaryError(nothingStoredWhy(*c_, acc.error(), clock_->Now())), {}};
  return windowsProfileWith(*acc, index, core::NeverPlaceNodes(*c_, clock_->Now()),
                            [&](int64_t i) { return core::Profile(*c_, *acc, i); });
}

std::pair<std::string, WindowsDoc> windowsProfileWith(const clientflow::Accepted& acc, int64_t index,
                                                      const std::optional<std::set<std::string>>& never,
                                                      const ProfileFn& profile) {
  auto [admitted, skipped] = windowsAdmittedWith(acc, never, profile);
  int64_t asked = index;
  if (skipped > 0) {
    if (admitted.empty()) return {boundaryError(errNoWindowsRung(skipped)), {}};
    if (index < 0 || index >= int64_t(admitted.size())) {
      return {boundaryError(base::NewError(base::Sprintf("no transport %d: this configuration offers %d", index,
                                                         int64_t(admitted.size())))),
              {}};
    }
    asked = admitted[size_t(index)];
  }
  auto p = profile(asked);
  if (!p) return {boundaryError(p.error()), {}};
  if (skipped > 0) p->Alternatives = int64_t(admitted.size()) - 1;
  auto text = base::json::Marshal(*p);
  if (!text) return {boundaryError(text.error()), {}};
  WindowsDoc doc = windowsDocOf(&acc);
  doc.Skipped = skipped;
  return {std::move(*text), doc};
}

Client::Ladder Client::WindowsLadderJSON() {
  Ladder out;
  auto acc = core::Offline(*c_);
  if (!acc) {
    out.error = boundaryError(nothingStoredWhy(*c_, acc.error(), clock_->Now()));
    return out;
  }
  return windowsLadderWith(*acc, core::NeverPlaceNodes(*c_, clock_->Now()),
                           [&](int64_t i) { return core::Profile(*c_, *acc, i); });
}

Client::Ladder windowsLadderWith(const clientflow::Accepted& acc, const std::optional<std::set<std::string>>& never,
                                 const ProfileFn& profile) {
  Client::Ladder out;
  auto [admitted, skipped] = windowsAdmittedWith(acc, never, profile);
  auto fail = [&](const base::Error& err) {
    Client::Ladder failed;
    failed.error = boundaryError(err);
    return failed;
  };
  if (skipped == 0) {
    int64_t count = 1;
    for (int64_t i = 0; i < count; i++) {
      auto p = profile(i);
      if (!p) return fail(p.error());
      if (i == 0) count = p->Alternatives + 1;
      auto text = base::json::Marshal(*p);
      if (!text) return fail(text.error());
      out.profiles.push_back(std::move(*text));
    }
    out.doc = windowsDocOf(&acc);
    return out;
  }
  if (admitted.empty()) return fail(errNoWindowsRung(skipped));
  for (int64_t i : admitted) {
    auto p = profile(i);
    if (!p) return fail(p.error());
    p->Alternatives = int64_t(admitted.size()) - 1;
    auto text = base::json::Marshal(*p);
    if (!text) return fail(text.error());
    out.profiles.push_back(std::move(*text));
  }
  out.doc = windowsDocOf(&acc);
  out.doc.Skipped = skipped;
  return out;
}

}  // namespace numir::mobile
