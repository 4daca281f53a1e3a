// Helpers shared by the resolution and its read-only variant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"
#include "internal/fleettrial/fleettrial.h"

namespace numir::fleettrial::detail {

inline std::string Short19(std::string_view s) { return std::string(s.substr(0, 19)); }
inline std::string Stamp(base::Time t) { return t.UTC().FormatRFC3339(); }
inline std::string StampNano(base::Time t) { return t.UTC().FormatRFC3339Nano(); }

base::Status Validate(const Deps& d);

// The candidate document when it is the one the state says was proved: a proof whose
// state was saved and whose document files had not moved yet.
std::optional<fleet::FleetDocument> UnfinishedProof(const Deps& d);

template <class... Args>
void Logf(const Deps& d, std::string_view format, const Args&... args) {
  if (d.Logf) d.Logf(base::Sprintf(format, args...));
}

template <class... Args>
void Note(const Deps& d, Resolution& r, std::string_view format, const Args&... args) {
  std::string text = base::Sprintf(format, args...);
  r.Notes.push_back(text);
  if (d.Logf) d.Logf(text);
}

inline void Use(Resolution& r, fleet::Verified v, const Source& source, bool on_trial) {
  r.Verified = std::move(v);
  r.Source = source;
  r.OnTrial = on_trial;
}

// The proved document runs: a rollback while a newer revision has been seen.
inline Source ProvedSource(const fleet::ClientState& s) {
  return s.Confirmed.Revision < s.Seen ? SourceRollback : SourceConfirmed;
}

}  // namespace numir::fleettrial::detail
