// Retention: deciding from the index whether the journal must be rewritten, and the
// rewrite itself through a temporary file that replaces the journal in one rename.
#include <algorithm>
#include <climits>
#include <set>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/diagjournal/store.h"

namespace numir::diagjournal {

using base::Fail;
using base::Ok;

namespace {

struct Group {
  std::string id;
  int64_t start = 0;
  int64_t bytes = 0;
  bool churn = false, connected = false;
  bool kept = true;
};

int64_t Millis(base::Duration d) { return d.ns / 1'000'000; }

}  // namespace

base::Status Journal::enforce(int64_t reserve, bool opening) {
  const int64_t now = clocks_.wall_ms();
  const int64_t keep = std::max<int64_t>(0, limits_.max_attempts - reserve);
  const int64_t ageCut = now - Millis(limits_.max_age);
  const int64_t keepCut = limits_.min_keep_age.ns > 0 ? now - Millis(limits_.min_keep_age) : INT64_MAX;
  const int64_t threshold = (opening || limits_.min_keep_age.ns <= 0) ? 1 : 25;

  bool needed = (limits_.max_file_bytes > 0 && file_.Size() > limits_.max_file_bytes) || index_.corrupt > 0 ||
                !file_.TailOK();
  if (!needed) {
    const int64_t n = static_cast<int64_t>(index_.order.size());
    int64_t excess = 0;
    for (int64_t i = 0; i < n && !needed; ++i) {
      const AttemptIdx& a = index_.by_id.at(index_.order[static_cast<size_t>(i)]);
      if (a.start_ms < ageCut) {
        needed = true;
      } else if (i < n - keep && a.start_ms < keepCut && ++excess >= threshold) {
        needed = true;
      }
    }
  }
  if (!needed) return Ok();
  return compact(keep, ageCut, keepCut);
}

base::Status Journal::compact(int64_t keep, int64_t ageCut, int64_t keepCut) {
  // The attempts as groups, in the order of their first ATTEMPT_START, from the index.
  std::vector<Group> groups;
  groups.reserve(index_.order.size());
  for (const std::string& id : index_.order) {
    const AttemptIdx& a = index_.by_id.at(id);
    groups.push_back(Group{a.id, a.start_ms, a.bytes, a.churn, a.connected, true});
  }

  for (Group& g : groups) g.kept = g.start >= ageCut;
  auto keptCount = [&] {
    return std::count_if(groups.begin(), groups.end(), [](const Group& g) { return g.kept; });
  };
  if (const int64_t count = keptCount(); count > keep) {
    int64_t e = count - keep;
    for (Group& g : groups) {
      if (e == 0) break;
      if (!g.kept) continue;
      --e;
      if (g.start < keepCut) g.kept = false;
    }
  }

  const int64_t budget = limits_.max_file_bytes * 3 / 4;
  int64_t total = 0;
  for (const Group& g : groups) {
    if (g.kept) total += g.bytes;
  }
  // Thin long runs of automatic attempts that never connected: the first two and the
  // last three of each run stay.
  auto thinnable = [](const Group& g) { return g.kept && g.churn && !g.connected; };
  for (size_t i = 0; i < groups.size() && total > budget;) {
    if (!thinnable(groups[i])) {
      ++i;
      continue;
    }
    std::vector<size_t> run;
    size_t j = i;
    for (; j < groups.size(); ++j) {
      if (!groups[j].kept) continue;
      if (!thinnable(groups[j])) break;
      run.push_back(j);
    }
    for (size_t k = 2; k + 3 < run.size() && total > budget; ++k) {
      groups[run[k]].kept = false;
      total -= groups[run[k]].bytes;
    }
    i = j;
  }
  for (Group& g : groups) {
    if (total <= budget) break;
    if (!g.kept) continue;
    g.kept = false;
    total -= g.bytes;
  }

  std::set<std::string, std::less<>> keptIDs;
  for (const Group& g : groups) {
    if (g.kept) keptIDs.insert(g.id);
  }

  // One pass: the kept attempts' lines into the new file, noted into the index the new
  // file will have.
  Index fresh;
  NUMIR_TRY_STATUS(file_.Rewrite([&](const LineFile::PutLine& put) {
    return file_.Each([&](const Event& e) -> base::Status {
      if (!keptIDs.contains(e.attempt_id)) return Ok();
      if (!fresh.by_id.contains(e.attempt_id) && e.stage != "ATTEMPT_START") return Ok();
      auto line = file_.Encode(e);
      if (!line) return base::Is(line.error(), ErrRecordTooLarge) ? Ok() : Fail(line.error());
      NUMIR_TRY_STATUS(put(*line));
      fresh.note(e, static_cast<int64_t>(line->size()));
      return Ok();
    });
  }));
  const auto saved = inFlightDropped();
  index_ = std::move(fresh);
  restoreDropped(saved);
  return Ok();
}

}  // namespace numir::diagjournal
