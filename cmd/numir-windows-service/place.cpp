#include "cmd/numir-windows-service/place.h"

#include "internal/base/ascii.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/windowsroute/install.h"

namespace numir::service {

namespace {

struct placeReply {
  std::string state, placeId, placeCountry, liveCountry;
  bool ret = false;
  base::json::Raw error;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("state", &placeReply::state), Field("placeId", &placeReply::placeId),
                      Field("placeCountry", &placeReply::placeCountry),
                      Field("liveCountry", &placeReply::liveCountry), Field("return", &placeReply::ret),
                      Field("error", &placeReply::error)};
  }
};

struct placeFacts {
  std::string transport = "other";
  bool hasV4 = false;
  bool hasV6 = false;
  std::string netId;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("transport", &placeFacts::transport), Field("hasV4", &placeFacts::hasV4, OmitEmpty),
                      Field("hasV6", &placeFacts::hasV6, OmitEmpty), Field("netId", &placeFacts::netId, OmitEmpty)};
  }
};

struct placeContext {
  placeFacts facts;
  std::string netId;
  std::string liveNode;
  std::string phase;
  bool validated = false;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("facts", &placeContext::facts), Field("netId", &placeContext::netId, OmitEmpty),
                      Field("liveNode", &placeContext::liveNode, OmitEmpty), Field("phase", &placeContext::phase),
                      Field("validated", &placeContext::validated, OmitEmpty)};
  }
};

// The hop's part of the digest input; empty when the family has no way out.
std::string hopSign(windowsroute::IPHelper& ip, std::string_view probe, uint64_t avoid, char family) {
  auto hop = ip.BestHopTo(*base::ParseAddr(probe), avoid);
  if (!hop || hop->LUID == 0) return "";
  return std::string("|") + family + base::Sprintf(":%x:", hop->LUID) + hop->NextHop.String();
}

}  // namespace

placeAnswer parsePlaceAnswer(std::string_view json) {
  if (json.size() > kPlaceAnswerLimit) return {};
  placeReply r;
  if (!base::json::Unmarshal(json, r)) return {};
  // A null error is no error, as for a member of any type that decodes to nothing.
  if (!r.error.empty() && r.error.bytes != "null") return {};
  if (r.state.empty()) return {};
  return placeAnswer{r.state, r.placeId, r.placeCountry, r.liveCountry, r.ret, true};
}

std::string placePhaseWord(std::string_view phase) {
  if (phase == "connected") return "connected";
  if (phase == "connecting" || phase == "recovering") return "moving";
  return "off";
}

std::string placeCtx(std::string_view phase_word, std::string_view live, bool v4, bool v6, std::string_view net_id) {
  placeContext c;
  c.facts.hasV4 = v4;
  c.facts.hasV6 = v6;
  c.facts.netId = net_id;
  c.netId = net_id;
  c.phase = phase_word;
  if (phase_word == "connected") {
    c.liveNode = live;
    c.validated = true;
  }
  auto out = base::json::Marshal(c);
  return out ? *out : std::string();  // a record of texts and flags always encodes
}

placeNet placeNetSign(windowsroute::IPHelper& ip) {
  uint64_t own = 0;
  if (auto l = ip.LUIDByAlias("NUMIR")) own = *l;
  std::string v4 = hopSign(ip, kPlaceProbe4, own, '4');
  std::string v6 = hopSign(ip, kPlaceProbe6, own, '6');
  placeNet n{!v4.empty(), !v6.empty(), ""};
  if (!n.HasV4 && !n.HasV6) return n;
  base::Sha256Digest d = base::Sha256("numir-place-net" + v4 + v6);
  n.ID = "w" + base::HexEncode(d).substr(0, 16);
  return n;
}

std::optional<ipc::PlaceState> storedChoiceOf(ipc::ServersStatus& view, const storedSelection& stored) {
  if (!view.selected.empty()) return std::nullopt;
  std::string id(base::TrimASCIISpace(stored.id));
  if (id.empty() || id == "auto" || stored.country.size() != 2) return std::nullopt;
  view.selected = stored.id;
  std::string country = stored.country;
  for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ipc::PlaceState{"unavailable", stored.id, country, ""};
}

rerouteGate::verdict rerouteGate::ask(base::Time now) {
  if (!last || now.Sub(*last) >= kPlaceMoveSpacing || now < *last) {
    last = now;
    pending = false;
    return {true, base::Duration()};
  }
  if (pending) return {false, base::Duration()};
  pending = true;
  return {false, kPlaceMoveSpacing - now.Sub(*last)};
}

bool rerouteGate::fire(base::Time now) {
  if (!pending) return false;
  pending = false;
  last = now;
  return true;
}

placeAnswer placeFlow::askLocked(const ipc::Status& s) {
  if (!h_.core) return {};
  placeNet n;
  if (h_.net) n = h_.net();
  std::string word = placePhaseWord(s.phase);
  std::string live = s.phase == "connected" ? s.node : std::string();
  std::string reply = h_.core(live, placeCtx(word, live, n.HasV4, n.HasV6, n.ID));
  ans_ = parsePlaceAnswer(reply);
  asked_at_ = clock_.Now();
  return ans_;
}

bool placeFlow::moveLocked() {
  rerouteGate::verdict v = gate_.ask(clock_.Now());
  if (v.allowed) {
    walk_ = choice_;
    return true;
  }
  if (v.wait > base::Duration() && h_.later) h_.later(v.wait, [this] { owed(); });
  return false;
}

void placeFlow::owed() {
  bool fired;
  {
    std::lock_guard g(mu_);
    fired = gate_.fire(clock_.Now());
    if (fired) walk_ = choice_;
  }
  if (fired) h_.reroute("the last choice, put off by the 10-s limit");
}

void placeFlow::chose(std::string_view server, const ipc::Status& snapshot) {
  bool move = false;
  {
    std::lock_guard g(mu_);
    ++choice_;
    placeAnswer a = askLocked(snapshot);
    std::string word = placePhaseWord(snapshot.phase);
    if (word == "off") {
      gate_.cancel();
      line("place: NUMIR is off; the choice is stored for the next connect");
    } else if (word == "connected" && (server.empty() || server == "auto" || a.state == "home")) {
      gate_.cancel();
      line("place: the choice is kept; the live path already serves it (" + a.state + ")");
    } else {
      move = moveLocked();
    }
  }
  if (move) h_.reroute(server);
}

void placeFlow::connected() {
  std::lock_guard g(mu_);
  walk_ = choice_;
}

std::optional<ipc::PlaceState> placeFlow::shownLocked() const {
  if (!ans_.ok) return std::nullopt;
  ipc::PlaceState p{"", ans_.placeId, ans_.placeCountry, ans_.liveCountry};
  if (ans_.state == "home" ||
      ((ans_.state == "fallback" || ans_.state == "unavailable") && phase_ == "connected" && done_ == choice_)) {
    p.state = ans_.state;
  }
  return p;
}

placeFlow::observed placeFlow::observeLocked(const ipc::Status& s) {
  std::string word = placePhaseWord(s.phase);
  std::string live = word == "connected" ? s.node : std::string();
  int64_t session = s.sessionStartUnixMs;
  bool due = false;
  if (word == "moving") {
    if (walk_ < 0) walk_ = choice_;
  } else if (word == "connected") {
    if (session != 0 && session != session_) {
      if (walk_ >= 0) done_ = walk_;
      walk_ = -1;
      due = true;
    }
    if (live != live_) due = true;
  } else {
    walk_ = -1;
  }
  phase_ = word;
  live_ = live;
  session_ = word == "connected" ? session : 0;
  observed o;
  if (due && askLocked(s).ret) o.move = moveLocked();
  o.shown = shownLocked();
  return o;
}

std::optional<ipc::PlaceState> placeFlow::observe(const ipc::Status& s) {
  observed o;
  {
    std::lock_guard g(mu_);
    o = observeLocked(s);
  }
  if (o.move) h_.reroute("the chosen place answers again");
  return o.shown;
}

bool placeFlow::goneLocked(const ipc::ServersStatus& view, const ipc::Status& s) {
  if (view.selected.empty() || view.selected == "auto") {
    gone_asked_.clear();
    return false;
  }
  for (const auto& l : view.locations) {
    if (l.id == view.selected) {
      gone_asked_.clear();
      return false;
    }
  }
  if (gone_asked_ == view.selected) return false;
  gone_asked_ = view.selected;
  if (ans_.ok && ans_.placeId == view.selected && ans_.placeCountry.size() == 2) return false;
  (void)askLocked(s);  // the answer is kept in ans_
  return true;
}

std::optional<ipc::PlaceState> placeFlow::observeList(const ipc::ServersStatus& view, const ipc::Status& so_far) {
  std::optional<ipc::PlaceState> shown = observe(so_far);
  std::lock_guard g(mu_);
  if (goneLocked(view, so_far)) return shownLocked();
  return shown;
}

void placeFlow::tick(const ipc::Status& s) {
  (void)observe(s);  // the tick shows nothing
  bool move = false;
  {
    std::lock_guard g(mu_);
    base::Time now = clock_.Now();
    // A clock set back would otherwise hold the next question back by as much.
    bool due = !asked_at_ || now.Sub(*asked_at_) >= kPlaceAskSpacing || now < *asked_at_;
    if (placePhaseWord(s.phase) == "connected" && due && askLocked(s).ret) move = moveLocked();
  }
  if (move) h_.reroute("the chosen place answers again");
}

}  // namespace numir::service
