#include "internal/serverstatus/book.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"

namespace numir::serverstatus {

namespace {

// The file as decoded: null contexts and doors are dropped after decoding.
struct bookFileDoc {
  struct ctx {
    int64_t Since = 0;
    int64_t Seen = 0;
    int64_t LastSweep = 0;
    int64_t LastUser = 0;
    std::optional<std::map<std::string, std::optional<serverstatus::Door>>> Doors;
    static constexpr std::string_view kJsonName = "context";
    static auto JsonFields() {
      using base::json::Field;
      return std::tuple{Field("since", &ctx::Since), Field("seen", &ctx::Seen), Field("lastSweep", &ctx::LastSweep),
                        Field("lastUser", &ctx::LastUser), Field("doors", &ctx::Doors)};
    }
  };
  int64_t V = 0;
  std::optional<std::map<std::string, std::optional<ctx>>> Contexts;
  std::optional<std::vector<serverstatus::Spend>> Spent;
  static constexpr std::string_view kJsonName = "book";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("v", &bookFileDoc::V), Field("contexts", &bookFileDoc::Contexts),
                      Field("spent", &bookFileDoc::Spent)};
  }
};

bool isFailure(std::string_view outcome) { return outcome == "no-answer" || outcome == "no-data"; }

bool tooOld(int64_t at, int64_t cutoff) { return at < cutoff; }
bool tooNew(int64_t at, int64_t now) { return at > now && at - now > kAheadToleranceMs; }

}  // namespace

base::Duration ConfirmJitter(std::string_view confirm_id) {
  std::string input = "numir.serverstatus.confirm.v1";
  input.push_back('\0');
  input.append(confirm_id);
  const base::Sha256Digest d = base::Sha256(std::string_view(input));
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n = (n << 8) | d[i];
  return base::Duration(10 * base::Second.ns + static_cast<int64_t>(n % 10001) * base::Millisecond.ns);
}

std::string DoorVerdict(const std::vector<CheckResult>& results, const std::vector<std::string>& required) {
  std::string verdict;
  for (const CheckResult& r : results) {
    if (r.Outcome == "ok") {
      verdict = "ok";
      break;
    }
    if (r.Outcome == "no-data") verdict = "no-data";
    else if (r.Outcome == "no-answer" && verdict.empty()) verdict = "no-answer";
  }
  if (!isFailure(verdict)) return verdict;
  for (const std::string& fam : required) {
    const bool seen = std::any_of(results.begin(), results.end(), [&](const CheckResult& r) { return r.Family == fam; });
    if (!seen) return "";
  }
  return verdict;
}

std::string Door::Record(const std::vector<CheckResult>& results, int64_t now, std::string_view confirm_id) {
  return RecordPlanned(results, {}, now, confirm_id);
}

std::string Door::RecordPlanned(const std::vector<CheckResult>& results, const std::vector<std::string>& required,
                                int64_t now, std::string_view confirm_id) {
  for (const CheckResult& r : results) {
    const std::string key = r.Door + "/" + r.Key;
    int64_t fails = 0;
    if (isFailure(r.Outcome)) {
      auto it = Rungs.find(key);
      fails = (it != Rungs.end() && it->second ? it->second->Fails : 0) + 1;
    }
    Rungs[key] = RungResult{r.Family, r.Outcome, r.Stage, now, r.Ms, r.Up, r.Down, fails, "check"};
  }
  Seen = now;
  const std::string verdict = DoorVerdict(results, required);
  if (verdict == "ok") {
    OKAt = now;
    Fails = FirstFailAt = FailAt = ConfirmAt = Streak = 0;
    FailKind.clear();
  } else if (isFailure(verdict)) {
    const bool was_failed = Fails >= 2 && FailAt - FirstFailAt >= kFailSpanMs;
    if (Fails == 0) FirstFailAt = now;
    ++Fails;
    FailAt = now;
    FailKind = verdict;
    if (Fails < 2 || now - FirstFailAt < kFailSpanMs) {
      ConfirmAt = now + ConfirmJitter(confirm_id).Milliseconds();
    } else {
      ConfirmAt = 0;
      if (was_failed) ++Streak;
    }
  }
  return verdict;
}

void Door::FoldCarry(int64_t carry_at) {
  if (carry_at <= 0 || FailAt >= carry_at) return;
  Fails = FirstFailAt = FailAt = ConfirmAt = Streak = 0;
  FailKind.clear();
  OKAt = std::max(OKAt, carry_at);
}

void Door::Defer(int64_t now, std::string_view confirm_id) {
  ConfirmAt = now + ConfirmJitter(confirm_id).Milliseconds();
  Seen = now;
}

serverstatus::Door* Context::Door(std::string_view id, bool create) {
  auto it = Doors.find(std::string(id));
  if (it != Doors.end()) return &it->second;
  if (!create) return nullptr;
  return &Doors.emplace(std::string(id), serverstatus::Door{}).first->second;
}

void Context::Touch(int64_t now) { Seen = std::max(Seen, now); }

std::string Book::Marshal() const {
  // Texts, integers and booleans only: encoding cannot fail.
  auto out = base::json::Marshal(*this);
  return out ? std::move(*out) : std::string();
}

void Book::Prune(int64_t now) {
  const int64_t cutoff = now - kHorizonMs;
  for (auto c = Contexts.begin(); c != Contexts.end();) {
    Context& ctx = c->second;
    for (auto d = ctx.Doors.begin(); d != ctx.Doors.end();) {
      auto& rungs = d->second.Rungs;
      std::erase_if(rungs, [&](const auto& kv) {
        return !kv.second || tooOld(kv.second->At, cutoff) || tooNew(kv.second->At, now);
      });
      if (tooOld(d->second.Seen, cutoff) || tooNew(d->second.Seen, now)) d = ctx.Doors.erase(d);
      else ++d;
    }
    if (tooOld(ctx.Seen, cutoff)) {
      c = Contexts.erase(c);
      continue;
    }
    // A context from the future is the current one after a clock step back; its sweep
    // stamps say nothing about when the last sweep ran.
    if (tooNew(ctx.Seen, now)) ctx.Seen = now;
    if (tooNew(ctx.LastSweep, now)) ctx.LastSweep = 0;
    if (tooNew(ctx.LastUser, now)) ctx.LastUser = 0;
    ++c;
  }
  if (Contexts.size() > kContextCap) {
    std::vector<std::pair<int64_t, std::string>> order;
    for (const auto& [k, c] : Contexts) order.emplace_back(c.Seen, k);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (size_t i = kContextCap; i < order.size(); ++i) Contexts.erase(order[i].second);
  }
  std::erase_if(Spent, [&](const serverstatus::Spend& s) { return !(now - kSpendLifeMs < s.At && s.At <= now); });
}

Context* Book::Ctx(std::string_view key, int64_t now, bool create) {
  auto it = Contexts.find(std::string(key));
  if (it != Contexts.end()) return &it->second;
  if (!create) return nullptr;
  Context c;
  c.Since = c.Seen = now;
  return &Contexts.emplace(std::string(key), std::move(c)).first->second;
}

Context* Book::Earlier(int64_t now, base::Duration within, const std::function<bool(std::string_view)>& accept) {
  if (!accept) return nullptr;
  int64_t w = within.Milliseconds();
  if (within <= base::Duration{} || w > kHorizonMs) w = kHorizonMs;
  Context* best = nullptr;
  // Keys ascend, so the first of equal Seen is the smaller key.
  for (auto& [k, c] : Contexts) {
    if (c.Seen > now || now - c.Seen >= w || !accept(k)) continue;
    if (best == nullptr || c.Seen > best->Seen) best = &c;
  }
  return best;
}

int64_t Book::SpentLastHour(int64_t now, bool cell) const {
  return std::count_if(Spent.begin(), Spent.end(), [&](const serverstatus::Spend& s) {
    return now - kSpendLifeMs < s.At && s.At <= now && s.Cell == cell;
  });
}

void Book::Spend(int64_t now, bool cell) { Spent.push_back({now, cell}); }

namespace {

// A door whose stamps no clock could have written is dropped whole: its verdict cannot be
// judged (the arithmetic on it overflows) and would never age out.
bool saneDoor(Door& d) {
  for (int64_t at : {d.OKAt, d.FirstFailAt, d.FailAt, d.ConfirmAt, d.Seen})
    if (!base::SaneStampMilli(at)) return false;
  std::erase_if(d.Rungs, [](const auto& kv) { return kv.second && !base::SaneStampMilli(kv.second->At); });
  return true;
}

}  // namespace

Book Parse(std::string_view data) {
  bookFileDoc f;
  Book b;
  if (!base::json::Unmarshal(data, f) || f.V != 1) return b;
  if (f.Contexts) {
    for (auto& [k, c] : *f.Contexts) {
      if (!c || !base::SaneStampMilli(c->Since) || !base::SaneStampMilli(c->Seen)) continue;
      Context ctx{c->Since, c->Seen, base::SaneStampMilli(c->LastSweep) ? c->LastSweep : 0,
                  base::SaneStampMilli(c->LastUser) ? c->LastUser : 0, {}};
      if (c->Doors) {
        for (auto& [id, d] : *c->Doors) {
          if (d && saneDoor(*d)) ctx.Doors.emplace(id, std::move(*d));
        }
      }
      b.Contexts.emplace(k, std::move(ctx));
    }
  }
  if (f.Spent) {
    b.Spent = std::move(*f.Spent);
    std::erase_if(b.Spent, [](const serverstatus::Spend& s) { return !base::SaneStampMilli(s.At); });
  }
  return b;
}

base::Result<Book> Load(std::string_view path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return Book{};
    return base::Fail(base::Errorf("serverstatus: reading the status book: %w", data.error()));
  }
  return Parse(*data);
}

base::Status Save(std::string_view path, Book* book, int64_t now) {
  if (book == nullptr) return base::Fail(ErrNoStore);
  book->Prune(now);
  NUMIR_TRY_STATUS(base::MkdirAll(base::Dir(path), 0700));
  const durable::Result r = durable::WriteWith(path, book->Marshal(), 0600, std::nullopt);
  if (r.Outcome.Replaced()) return base::Ok();
  return base::Fail(r.Error());
}

}  // namespace numir::serverstatus
