// The server status book: per network, what the door checks found, the hourly spend of
// checks, and the failure state of each door. No lock: the caller serialises every load,
// change and save of one book.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"

namespace numir::serverstatus {

inline constexpr std::string_view kBookFile = "servers.checks.json";
inline constexpr int64_t kHorizonMs = 24 * 3600 * 1000;
inline constexpr int64_t kSpendLifeMs = 3600 * 1000;
inline constexpr size_t kContextCap = 16;
// How far ahead of the clock a stamp may lie and still be believed: a wall clock stepped
// back leaves records in the future, which must not keep a door fresh or a sweep stamp
// live until the clock catches up.
inline constexpr int64_t kAheadToleranceMs = 5 * 60 * 1000;
inline constexpr int64_t kFailSpanMs = 10000;

inline const base::Error ErrNoStore = base::NewError("serverstatus: no store");

// One route check's result, as the checks report it.
struct CheckResult {
  std::string Door;
  std::string Key;
  std::string Family;
  std::string Outcome;  // "ok", "no-answer", "no-data", "error", "unsupported"
  std::string Stage;
  int64_t Ms = 0;
  int64_t Up = 0;
  int64_t Down = 0;
  std::string Why;
};

struct RungResult {
  std::string Family;
  std::string Outcome;
  std::string Stage;
  int64_t At = 0;
  int64_t Ms = 0;
  int64_t Up = 0;
  int64_t Down = 0;
  int64_t Fails = 0;
  std::string Evidence;

  static constexpr std::string_view kJsonName = "rungResult";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("family", &RungResult::Family),     Field("outcome", &RungResult::Outcome),
                      Field("stage", &RungResult::Stage, OmitEmpty), Field("at", &RungResult::At),
                      Field("ms", &RungResult::Ms),             Field("up", &RungResult::Up, OmitEmpty),
                      Field("down", &RungResult::Down, OmitEmpty), Field("fails", &RungResult::Fails, OmitEmpty),
                      Field("evidence", &RungResult::Evidence)};
  }
  bool operator==(const RungResult&) const = default;
};

// The confirm delay of one door: 10 s and a part of 0 to 10,000 ms fixed by the id.
base::Duration ConfirmJitter(std::string_view confirm_id);

// The verdict of one door's results: "ok", "no-data", "no-answer" or empty.
std::string DoorVerdict(const std::vector<CheckResult>& results, const std::vector<std::string>& required);

struct Door {
  // A null entry survives a load and goes at the next prune.
  std::map<std::string, std::optional<RungResult>> Rungs;
  int64_t OKAt = 0;
  int64_t Fails = 0;
  int64_t FirstFailAt = 0;
  int64_t FailAt = 0;
  std::string FailKind;
  int64_t ConfirmAt = 0;
  int64_t Streak = 0;
  int64_t Seen = 0;

  std::string Record(const std::vector<CheckResult>& results, int64_t now, std::string_view confirm_id);
  std::string RecordPlanned(const std::vector<CheckResult>& results, const std::vector<std::string>& required,
                            int64_t now, std::string_view confirm_id);
  void FoldCarry(int64_t carry_at);
  void Defer(int64_t now, std::string_view confirm_id);

  static constexpr std::string_view kJsonName = "door";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("rungs", &Door::Rungs, OmitEmpty),
                      Field("okAt", &Door::OKAt, OmitEmpty),
                      Field("fails", &Door::Fails, OmitEmpty),
                      Field("firstFailAt", &Door::FirstFailAt, OmitEmpty),
                      Field("failAt", &Door::FailAt, OmitEmpty),
                      Field("failKind", &Door::FailKind, OmitEmpty),
                      Field("confirmAt", &Door::ConfirmAt, OmitEmpty),
                      Field("streak", &Door::Streak, OmitEmpty),
                      Field("seen", &Door::Seen)};
  }
  bool operator==(const Door&) const = default;
};

struct Context {
  int64_t Since = 0;
  int64_t Seen = 0;
  int64_t LastSweep = 0;
  int64_t LastUser = 0;
  std::map<std::string, serverstatus::Door> Doors;

  // The door of the id; a new, empty one when create is set; else none.
  serverstatus::Door* Door(std::string_view id, bool create);
  void Touch(int64_t now);

  static constexpr std::string_view kJsonName = "context";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("since", &Context::Since), Field("seen", &Context::Seen),
                      Field("lastSweep", &Context::LastSweep, OmitEmpty),
                      Field("lastUser", &Context::LastUser, OmitEmpty), Field("doors", &Context::Doors, OmitEmpty)};
  }
  bool operator==(const Context&) const = default;
};

struct Spend {
  int64_t At = 0;
  bool Cell = false;

  static constexpr std::string_view kJsonName = "spend";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("at", &Spend::At), Field("cell", &Spend::Cell, OmitEmpty)};
  }
  bool operator==(const Spend&) const = default;
};

struct Book {
  int64_t V = 1;
  std::map<std::string, Context> Contexts;
  std::vector<serverstatus::Spend> Spent;

  std::string Marshal() const;
  void Prune(int64_t now);
  Context* Ctx(std::string_view key, int64_t now, bool create);
  // The latest context seen less than within before now whose key accept takes.
  Context* Earlier(int64_t now, base::Duration within, const std::function<bool(std::string_view)>& accept);
  int64_t SpentLastHour(int64_t now, bool cell) const;
  void Spend(int64_t now, bool cell);

  static constexpr std::string_view kJsonName = "book";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("v", &Book::V), Field("contexts", &Book::Contexts),
                      Field("spent", &Book::Spent, OmitEmpty)};
  }
  bool operator==(const Book&) const = default;
};

// The book in data; undecodable data or another version is an empty book.
Book Parse(std::string_view data);
// The book in the file at path; a missing file is an empty book. Any other failure to read
// is returned, and the caller must not save over a file it could not read: that file holds
// the verdicts and the spend ledger.
base::Result<Book> Load(std::string_view path);
// Prunes the book at now and replaces the file durably (directory 0700, file 0600). A write
// whose new content is live counts as saved, durable or not.
base::Status Save(std::string_view path, Book* book, int64_t now);

}  // namespace numir::serverstatus
