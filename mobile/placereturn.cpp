#include "mobile/placereturn.h"

#include <map>

#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/os.h"
#include "internal/clientladder/memory.h"
#include "internal/durable/durable.h"
#include "internal/serverdir/serverdir.h"
#include "mobile/core.h"
#include "mobile/internal.h"
#include "mobile/mobile.h"
#include "mobile/servers.h"

namespace numir::mobile {

namespace {

struct placeReturnRecord {
  std::string state, placeId, placeCountry;
  int64_t placeN = 0;
  std::string liveCountry;
  int64_t liveN = 0;
  int64_t checkInS = 0;
  bool checking = false;
  bool return_ = false;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using R = placeReturnRecord;
    return std::tuple{Field("state", &R::state),
                      Field("placeId", &R::placeId, OmitEmpty),
                      Field("placeCountry", &R::placeCountry, OmitEmpty),
                      Field("placeN", &R::placeN, OmitEmpty),
                      Field("liveCountry", &R::liveCountry, OmitEmpty),
                      Field("liveN", &R::liveN, OmitEmpty),
                      Field("checkInS", &R::checkInS),
                      Field("checking", &R::checking, OmitEmpty),
                      Field("return", &R::return_)};
  }
};

std::mutex table_mu;
std::map<std::string, std::shared_ptr<placeReturnState>, std::less<>>& table() {
  static auto* t = new std::map<std::string, std::shared_ptr<placeReturnState>, std::less<>>();
  return *t;
}

constexpr base::Duration kFirstHold = 900 * base::Second;
constexpr base::Duration kLongestHold = 3600 * base::Second;

// d × u, computed in floating point in nanoseconds and truncated.
base::Duration scaled(base::Duration d, double u) {
  return base::Duration(static_cast<int64_t>(static_cast<double>(d.Nanoseconds()) * u));
}

struct selectionMigrated {
  int64_t v = 0;
  base::Time at;
  std::string from;
  static auto JsonFields() {
    using base::json::Field;
    using S = selectionMigrated;
    return std::tuple{Field("v", &S::v), Field("at", &S::at), Field("from", &S::from, base::json::OmitEmpty)};
  }
};

struct migrateView {
  bool reset = false;
  std::string from;
  int64_t version = 1;
  static auto JsonFields() {
    using base::json::Field;
    using M = migrateView;
    return std::tuple{Field("reset", &M::reset), Field("from", &M::from, base::json::OmitEmpty),
                      Field("version", &M::version)};
  }
};

bool validMarker(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return false;
  selectionMigrated m;
  if (!base::json::Unmarshal(*text, m)) return false;
  return m.v > 0;
}

}  // namespace

std::string encodeJSON(const placeReturnView& v) {
  placeReturnRecord r{v.state, v.placeId, v.placeCountry, v.placeN, v.liveCountry,
                      v.liveN, v.checkInS, v.checking, v.return_};
  return boundaryJSON(r);
}

void placeReturnState::reset() {
  live.clear();
  key.clear();
  since = base::MonoTime{};
  lastCheck = base::MonoTime{};
  checking = false;
  verdict.clear();
  backoffUntil = base::MonoTime{};
  n = 0;
  place.clear();
  returnedAt = base::MonoTime{};
  returns = 0;
  ++gen;
}

std::shared_ptr<placeReturnState> placeReturnStateOf(std::string_view dir) {
  std::lock_guard g(table_mu);
  auto& t = table();
  if (auto it = t.find(dir); it != t.end()) return it->second;
  auto st = std::make_shared<placeReturnState>();
  t.emplace(std::string(dir), st);
  return st;
}

base::Duration placeHold(int64_t k) {
  base::Duration hold = kFirstHold;
  for (int64_t i = 1; i < k && hold < kLongestHold; ++i) hold = hold * 2;
  return hold < kLongestHold ? hold : kLongestHold;
}

void placeReturnStep(const std::shared_ptr<placeReturnState>& st, placeReturnView& v, const placeSituation& s,
                     base::MonoTime now, const placeReturnHooks& h) {
  std::unique_lock lk(st->mu);
  if (v.state != "fallback" || s.live.empty()) {
    st->reset();
    return;
  }

  if (s.live != st->live || s.key != st->key || s.place != st->place) {
    // A different live node on the same network and choice keeps the back-off.
    const bool keep = s.key == st->key && s.place == st->place;
    base::MonoTime backoff = st->backoffUntil, returned = st->returnedAt;
    int64_t returns = st->returns;
    st->reset();
    st->live = s.live;
    st->key = s.key;
    st->place = s.place;
    st->since = now;
    if (keep) {
      st->backoffUntil = backoff;
      st->returnedAt = returned;
      st->returns = returns;
    }
  }

  if (st->returnedAt != base::MonoTime{}) {
    ++st->returns;
    st->backoffUntil = st->returnedAt + placeHold(st->returns);
    st->returnedAt = base::MonoTime{};
  }

  if (!st->verdict.empty()) {
    std::string verdict = std::move(st->verdict);
    st->verdict.clear();
    if (verdict == kPlaceAvailable) {
      int forgiven = h.forgive ? h.forgive() : 0;
      st->returnedAt = now;
      if (h.log) {
        h.log("nsf1: the chosen place's door answers again; relocating (holds forgiven: " + std::to_string(forgiven) +
              ")");
      }
      v.return_ = true;
      v.checkInS = placeHold(st->returns + 1).Nanoseconds() / base::Second.Nanoseconds();
      return;
    }
  }

  base::MonoTime due;
  if (st->lastCheck == base::MonoTime{}) {
    due = st->since + (120 * base::Second + scaled(30 * base::Second, clientladder::Unit(h.jitterKey, 0)));
  } else {
    due = st->lastCheck + (300 * base::Second + scaled(75 * base::Second, clientladder::Unit(h.jitterKey, st->n)));
  }
  if (due < st->backoffUntil) due = st->backoffUntil;

  if (st->checking) {
    v.checking = true;
    return;
  }
  if (due > now || s.blank) {
    base::Duration left = due - now;
    if (left.Nanoseconds() > 0) {
      const int64_t sec = base::Second.Nanoseconds();
      v.checkInS = (left.Nanoseconds() + sec - 1) / sec;
    }
    return;
  }

  st->checking = true;
  st->lastCheck = now;
  ++st->n;
  const int64_t gen = ++st->gen;
  v.checking = true;
  lk.unlock();
  h.background([st, gen, check = h.check] {
    std::string verdict = check ? check() : std::string(kPlaceFailed);
    std::lock_guard g(st->mu);
    if (st->gen != gen) return;  // the situation was reset meanwhile
    st->verdict = std::move(verdict);
    st->checking = false;
  });
}

std::string Client::MigrateSelectionJSON() {
  const std::string& dir = core::Dir(*c_);
  const std::string marker = base::Join(dir, kSelectionMigratedFile);
  const std::string debug = base::Join(dir, kSelectionDebugFile);
  const bool has_debug = bool(base::Stat(debug));
  const bool has_marker = validMarker(marker);
  if (has_marker && !has_debug) return boundaryJSON(migrateView{});

  const base::Time now = clock_->Now();
  serverdir::Store store;
  store.Dir = dir;
  const serverdir::Selection sel = store.Selection();
  std::string from;
  if (const std::string_view id = base::TrimSpace(sel.ID); !id.empty() && id != "auto") {
    from = sel.Country.empty() ? sel.ID : sel.Country;
  }

  bool wrote = false;
  if (!has_marker) {
    selectionMigrated m{1, base::Time::FromUnix(now.Unix()).UTC(), from};
    base::Status st = base::Fail(base::NewError("mobile: the marker could not be rendered"));
    if (auto text = base::json::Marshal(m)) st = durable::WriteFile(marker, *text, 0600, *clock_);
    if (!st) {
      core::Log(*c_, "nsf1: the migration marker could not be written; the stored choice is kept: " +
                         st.error().message());
      return boundaryJSON(migrateView{});
    }
    wrote = true;
  }

  migrateView out;
  if (sel.Manual()) {
    stopSweep(*serversStateOf(dir), "servers: the person chose a server");
    serverdir::Selection autoSel;
    autoSel.ID = "auto";
    if (base::Status st = store.Select(autoSel, now); !st) {
      if (wrote) (void)base::Remove(marker);  // so that the migration runs again next time
      return boundaryError(st.error());
    }
    out.reset = true;
    out.from = from;
  }
  if (has_debug) (void)base::Remove(debug);  // a debug file left behind only repeats the reset
  return boundaryJSON(out);
}

std::string MigrateSelectionJSONOf(Client* c) {
  if (!c) return boundaryError(base::NewError("servers: no client"));
  return c->MigrateSelectionJSON();
}

}  // namespace numir::mobile
