// What is known of one door on the current network, turned into a judgement, the status
// word of the server list, and when the door's next check falls due. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/serverstatus/book.h"

namespace numir::serverstatus {

inline constexpr int64_t kFreshMs = 300000;
inline constexpr int64_t kStaleOKMs = 86700000;  // 24 h 5 min

struct Facts {
  bool Issued = false;
  bool Live = false;
  int64_t CarryAt = 0;
  bool NoDataHeld = false;
  int64_t NoDataAt = 0;
  int64_t SettleUntil = 0;
  const serverstatus::Door* Door = nullptr;
  const serverstatus::Door* Earlier = nullptr;
  base::Duration EarlierWithin;
  std::string Network;  // "none", "ok" or "unvalidated"
  bool LowData = false;
  bool Ceiling = false;
  bool Checkable = false;
  bool Moving = false;
  base::Time Now;
};

struct doorJudgement {
  int64_t freshOK = 0;
  bool failing = false;
  bool failed = false;
  std::string kind;
  int64_t recheckAt = 0;
  int64_t confirmAt = 0;
  bool operator==(const doorJudgement&) const = default;
};

struct StatusView {
  std::string Word;
  bool Stale = false;
  bool Earlier = false;
  int64_t At = 0;
  bool operator==(const StatusView&) const = default;
};

doorJudgement judge(const Facts& f);
StatusView View(const Facts& f);
std::optional<StatusView> earlierView(const doorJudgement& j, int64_t now, const Facts& f);
bool Due(bool force, const Facts& f);
bool ConfirmDue(const Facts& f);
int64_t NextDue(const Facts& f);
int64_t NextConfirm(const Facts& f);

}  // namespace numir::serverstatus
