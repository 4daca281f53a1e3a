#include "internal/serverstatus/sweep.h"

#include <algorithm>


namespace numir::serverstatus {

namespace {

struct cand {
  std::string door;
  int rank = 0;
  int64_t last = 0;
  size_t pos = 0;
};

// A stamp ahead of now (a clock stepped back) does not space sweeps.
bool within(int64_t now, int64_t stamp, int64_t window) { return stamp > 0 && now >= stamp && now - stamp < window; }

}  // namespace

std::pair<std::vector<std::string>, std::string> PlanSweep(const SweepInput& in) {
  if (in.Network == "none") return {{}, "no-network"};
  if (in.Moving) return {{}, "moving"};
  const bool user = in.Reason == "user";
  const bool routine = !user && in.Reason != "return" && in.Reason != "confirm";
  if (user && in.Ctx != nullptr && within(in.Now, in.Ctx->LastUser, kUserSpacingMs)) return {{}, "rate"};
  const bool confirm_only = routine && in.Ctx != nullptr && within(in.Now, in.Ctx->LastSweep, kSweepSpacingMs);
  if (in.LowData && !user) return {{}, "rate"};
  const int64_t left = in.Allowance - in.Spent;
  if (left <= 0) return {{}, "rate"};
  const bool force = user || in.Reason == "return";

  std::vector<cand> cands;
  for (size_t i = 0; i < in.Doors.size(); ++i) {
    const DoorFacts& df = in.Doors[i];
    if (!in.Wanted.empty() && !in.Wanted.contains(df.Door)) continue;
    if (ConfirmDue(df.Facts)) {
      cands.push_back({df.Door, 0, 0, i});
      continue;
    }
    if (confirm_only || !Due(force, df.Facts)) continue;
    const serverstatus::Door* d = df.Facts.Door;
    const int64_t ok_at = d != nullptr ? d->OKAt : 0;
    const int64_t fail_at = d != nullptr ? d->FailAt : 0;
    const int64_t carry = df.Facts.CarryAt;
    const int64_t last = std::max({carry, ok_at, fail_at});
    int rank = 3;
    if (df.Preferred || carry > 0) rank = 1;
    else if (last == 0 || (d != nullptr && d->Seen > last)) rank = 2;
    else if (fail_at > 0 && fail_at > ok_at && fail_at > carry) rank = 4;
    cands.push_back({df.Door, rank, last, i});
  }
  if (cands.empty()) return {{}, confirm_only ? "rate" : ""};
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if ((a.rank == 3 || a.rank == 4) && a.last != b.last) return a.last < b.last;
    return a.pos < b.pos;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < cands.size() && static_cast<int64_t>(i) < left; ++i) out.push_back(std::move(cands[i].door));
  return {std::move(out), ""};
}

base::Duration RungBudget(std::string_view family, int64_t handshake_ms, int first_hops) {
  std::string fam(family);
  std::transform(fam.begin(), fam.end(), fam.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  const int64_t n = std::max(first_hops, 1);
  int64_t base_ms = 5000;
  if (fam == "ntls") base_ms = n * 4000;
  else if (fam.starts_with("xray-")) base_ms = n * 3500;
  const int64_t ms = std::min<int64_t>(std::max(base_ms, handshake_ms), 7000) + 3000;
  return base::Duration(ms * base::Millisecond.ns);
}

int ConcurrentFor(bool cellular, bool light_only) { return cellular || light_only ? 2 : 4; }

int QuietFor(bool light_only) { return light_only ? 0 : 1; }

}  // namespace numir::serverstatus
