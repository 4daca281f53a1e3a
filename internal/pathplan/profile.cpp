#include "internal/pathplan/profile.h"

#include <array>

#include "internal/base/trim_space.h"

namespace numir::pathplan {
namespace {

struct Row {
  std::string_view prefix, family, underlay;
  int rank;
  bool staged;
  int64_t stage_ms;
};

constexpr std::array<Row, 5> kProfiles = {{
    {"xray-vision", "xray", "tcp", 10, true, 3500},
    {"xray-xhttp", "xray", "tcp", 10, true, 3500},
    {"xray-", "xray", "tcp", 10, true, 3500},
    {"ntls", "ntls", "tcp", 30, true, 4000},
    {"hysteria", "hysteria", "udp", 15, false, 0},
}};

std::string Clean(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Profile ProfileOf(std::string_view carrier, bool outer) {
  std::string name = Clean(carrier);
  if (!outer && name.empty()) {
    return Profile{"awg", "awg", "udp", 50, true, false, 0};
  }
  if (!name.empty()) {
    for (const Row& r : kProfiles) {
      if (name.starts_with(r.prefix)) {
        return Profile{name, std::string(r.family), std::string(r.underlay), r.rank, false,
                       r.staged, r.stage_ms};
      }
    }
  }
  return Profile{name.empty() ? "outer" : name, "other", "tcp", 40, false, false, 0};
}

Scope ScopeOf(std::string_view why, const Profile& p) {
  if (why == "tls_timeout" || why == "inner_silent" || why == "payload_stall" ||
      why == "connect_timeout") {
    return {true, true, false};
  }
  if (why == "no_handshake") {
    if (p.Underlay == "udp") return {false, true, true};
    return {true, true, false};
  }
  return {};
}

bool NoData(std::string_view why) {
  return why == "payload_stall" || why == "inner_silent" || why.starts_with("died_after_commit:");
}

}  // namespace numir::pathplan
