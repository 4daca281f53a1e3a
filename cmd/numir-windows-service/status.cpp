// The service status every answer of the pipe carries, and the servers view inside it.
#include "cmd/numir-windows-service/handler.h"

#include "internal/base/json_codec.h"

namespace numir::service {

namespace {

// JsonFields pairs each JSON name with a member for the codec, here and in the structs below, so a
// new member must be listed there to be decoded.
struct SelectionAnswer {
  std::string id;
  static auto JsonFields() { return std::tuple{base::json::Field("id", &SelectionAnswer::id)}; }
};
struct CatalogueAnswer {
  bool held = false, fresh = false;
  static auto JsonFields() {
    return std::tuple{base::json::Field("held", &CatalogueAnswer::held),
                      base::json::Field("fresh", &CatalogueAnswer::fresh)};
  }
};
struct ServersAnswer {
  SelectionAnswer selection;
  CatalogueAnswer catalogue;
  std::vector<ipc::ServerLocation> locations;
  static auto JsonFields() {
    return std::tuple{base::json::Field("selection", &ServersAnswer::selection),
                      base::json::Field("catalogue", &ServersAnswer::catalogue),
                      base::json::Field("locations", &ServersAnswer::locations)};
  }
};
struct LiveAnswer {
  bool known = false;
  std::string country;
  int64_t n = 0;
  static auto JsonFields() {
    return std::tuple{base::json::Field("known", &LiveAnswer::known), base::json::Field("country", &LiveAnswer::country),
                      base::json::Field("n", &LiveAnswer::n)};
  }
};
struct ClientStatusAnswer {
  std::string clientId;
  static auto JsonFields() { return std::tuple{base::json::Field("clientId", &ClientStatusAnswer::clientId)}; }
};

// The interface's refusal: an object whose "error" member is an object. Its reason, or "error".
std::optional<std::string> Refusal(std::string_view answer) {
  auto v = base::json::Parse(answer);
  if (!v || !v->is_object()) return std::nullopt;
  const base::json::Value* e = v->Find("error");
  // {"error":{"reason":"busy"}} gives "busy" and {"error":{}} gives "error", but {"error":"busy"}
  // is no refusal because the member is a string.
  if (!e || !e->is_object()) return std::nullopt;
  const base::json::Value* r = e->Find("reason");
  if (r && r->is_string() && !r->text().empty()) return r->text();
  return std::string("error");
}

template <class T>
std::optional<T> Read(std::string_view answer) {
  // Checked before decoding, so that an error object is not taken for a T holding default values.
  if (Refusal(answer)) return std::nullopt;
  T out{};
  if (!base::json::Unmarshal(answer, out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ipc::ClockState> clockState(std::string_view clock_json) {
  ipc::ClockState c;
  if (!base::json::Unmarshal(clock_json, c)) return std::nullopt;
  return c;
}

// Nullopt covers a missing client, a refusal, an unknown node and an empty country alike; callers
// then simply show no place.
std::optional<ipc::ServerPlace> placeOf(PortableClient* client, std::string_view node) {
  if (!client) return std::nullopt;
  auto live = Read<LiveAnswer>(client->LiveServerJSON(node));
  if (!live || !live->known || live->country.empty()) return std::nullopt;
  return ipc::ServerPlace{live->country, live->n};
}

// Without a held catalogue there is no view at all. A live node that cannot be placed leaves only
// view.live empty.
std::optional<ipc::ServersStatus> readServers(PortableClient* client, std::string_view live) {
  if (!client) return std::nullopt;
  auto a = Read<ServersAnswer>(client->ServersJSON());
  if (!a || !a->catalogue.held) return std::nullopt;
  ipc::ServersStatus view;
  view.fresh = a->catalogue.fresh;
  // An automatic choice leaves selected at its default; any other id is copied as it is.
  if (a->selection.id != "auto") view.selected = a->selection.id;
  view.locations = std::move(a->locations);
  if (!live.empty()) view.live = placeOf(client, live);
  return view;
}

// Whatever is not a refusal counts as success. serversCache is not touched here, so get may return
// the former choice for up to 15 seconds unless invalidate is called.
base::Error selectServer(PortableClient* client, std::string_view id) {
  if (!client) return base::Error("the client core is not ready");
  if (auto reason = Refusal(client->SelectServerJSON(id))) {
    return base::Error("the place could not be chosen: " + *reason);
  }
  return {};
}

std::optional<ipc::ServersStatus> serversCache::get(PortableClient* client, std::string_view live,
                                                    std::string_view trying) {
  // Held across the client calls, so callers arriving together wait for one read instead of each
  // starting their own.
  std::lock_guard lock(mu_);
  // The separator keeps the two roles apart: node "a" gives "|a" while being tried and "a|" once
  // live, so connecting forces a new read.
  std::string key = std::string(live) + "|" + std::string(trying);
  base::MonoTime now = clock_.Monotonic();
  // An empty result is not reused: after a failed read the next call asks the client again.
  if (cached_ && key == key_ && now - at_ < 15 * base::Second) return cached_;
  cached_ = readServers(client, live);
  if (cached_ && !trying.empty()) cached_->trying = placeOf(client, trying);
  key_ = std::move(key);
  at_ = now;
  return cached_;
}

// Clearing the value is enough, since get reads again whenever cached_ is empty, whatever the key
// and time say.
void serversCache::invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

// Builds the answer in steps, from the base status through acceptance, client id, servers and
// clock to notices. The order matters: the later steps read phase, node and servers out of s.
ipc::Status statusAssembly::status() {
  ipc::Status s = parts_.m ? parts_.m->Status() : ipc::Status{};
  if (parts_.accept) s.acceptance = parts_.accept->snapshot();

  {
    std::unique_lock lock(id_mu_);
    base::MonoTime now = clock_.Monotonic();
    // An id is reused for 300 seconds. An empty one is stored too but fails this test, so it is
    // asked for again on the next call.
    if (!client_id_.empty() && client_id_at_ && now - *client_id_at_ < 300 * base::Second) {
      s.clientId = client_id_;
    } else {
      // The client is asked without the lock, so a slow answer does not hold up other status
      // calls. Two callers may then both ask, and the later one's id stays.
      lock.unlock();
      std::string id;
      if (parts_.client) {
        ClientStatusAnswer a;
        if (base::json::Unmarshal(parts_.client->StatusJSON(), a)) id = a.clientId;
      }
      lock.lock();
      client_id_ = id;
      // The time taken before the client was asked, so the id's age includes the wait.
      client_id_at_ = now;
      s.clientId = id;
    }
  }

  if (parts_.has_control_port) {
    std::string live, trying;
    // In any other phase both names stay empty and the view carries neither a live nor a tried
    // place.
    if (s.phase == "connected") {
      live = s.node;
    } else if (s.phase == "connecting" || s.phase == "recovering") {
      trying = s.node;
    }
    std::optional<ipc::ServersStatus> view = servers_.get(parts_.client, live, trying);
    if (view && parts_.place) {
      // Changes go to a copy, which becomes the view only once its place is settled.
      ipc::ServersStatus copy = *view;
      storedSelection stored = parts_.stored_selection ? parts_.stored_selection() : storedSelection{};
      std::optional<ipc::PlaceState> from_store = parts_.place->storedChoice(copy, stored);
      // observeList is called even when the stored selection gave a place, which then replaces its
      // result.
      copy.place = parts_.place->observeList(copy, s);
      if (from_store) copy.place = from_store;
      view = std::move(copy);
    }
    s.servers = std::move(view);
    if (parts_.clockState && parts_.client) s.clock = parts_.clockState(parts_.client->ClockJSON());
    // Comes after servers and clock are set, so that observe sees both.
    if (parts_.cat) parts_.cat->observe(s);
  }
  if (parts_.notice_cards) s.notices = parts_.notice_cards();
  // Redaction is last so that every part filled in above, notices included, passes through it.
  return ipc::Redact(std::move(s));
}

}  // namespace numir::service
