#include <algorithm>
#include <thread>

#include "internal/base/json_codec.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/servers_local.h"
#include "internal/pathplan/memory.h"
#include "mobile/board.h"
#include "mobile/core.h"
#include "mobile/internal.h"
#include "mobile/placereturn.h"
#include "mobile/serversview.h"

namespace numir::mobile {

struct Client::backgroundTask {
  std::thread t;
  std::atomic<bool> done{false};
};

void Client::runBackground(std::function<void()> fn) {
  auto task = std::make_shared<backgroundTask>();
  std::vector<std::shared_ptr<backgroundTask>> ended;
  {
    std::lock_guard g(bg_mu_);
    for (auto it = bg_.begin(); it != bg_.end();) {
      if ((*it)->done) {
        ended.push_back(*it);
        it = bg_.erase(it);
      } else {
        ++it;
      }
    }
    task->t = std::thread([task_ptr = task.get(), fn = std::move(fn)] {
      fn();
      task_ptr->done = true;
    });
    bg_.push_back(task);
  }
  for (auto& e : ended) e->t.join();
}

void Client::joinBackground() {
  std::vector<std::shared_ptr<backgroundTask>> all;
  {
    std::lock_guard g(bg_mu_);
    all.swap(bg_);
  }
  for (auto& t : all) t->t.join();
}

std::vector<std::string> placeRungIDs(std::string_view dir, const serverdir::Constraint& c) {
  const auto issued = clientflow::IssuedRungsIn(dir);
  std::vector<std::string> ids;
  for (const auto& node : c.Location.Nodes) {
    auto it = issued.find(node);
    if (it == issued.end()) continue;
    for (const auto& r : it->second) ids.push_back(node + "/" + r.Key);
  }
  return ids;
}

struct placeCheckRequest {
  base::json::Raw ctx;
  std::vector<std::string> ids;
  std::string reason;
  int64_t budgetMs = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("ctx", &placeCheckRequest::ctx), Field("ids", &placeCheckRequest::ids),
                      Field("reason", &placeCheckRequest::reason), Field("budgetMs", &placeCheckRequest::budgetMs)};
  }
};

base::Result<std::string> placeReturnCheckRequest(std::string_view place_id, std::string_view ctx_json) {
  placeCheckRequest r;
  r.ctx.bytes = std::string(base::TrimSpace(ctx_json));  // empty is written as null
  r.ids = {std::string(place_id)};
  r.reason = "return";
  r.budgetMs = 30000;
  return base::json::Marshal(r);
}

std::string Client::placeReturnCheck(std::string_view place_id, std::string_view ctx_json) {
  auto req = placeReturnCheckRequest(place_id, ctx_json);
  if (!req) return std::string(kPlaceFailed);
  serversView v;
  if (!base::json::Unmarshal(CheckServersJSON(*req), v)) return std::string(kPlaceFailed);
  for (const auto& r : v.locations) {
    if (r.id == place_id) return r.status == "available" && !r.stale ? std::string(kPlaceAvailable) : std::string(kPlaceFailed);
  }
  return std::string(kPlaceFailed);
}

std::string PlaceReturnJSONOf(Client* c, std::string_view live, std::string_view ctx_json) {
  if (!c) return boundaryError(base::NewError("servers: no client"));
  return c->PlaceReturnJSON(live, ctx_json);
}

std::string Client::PlaceReturnJSON(std::string_view live_text, std::string_view ctx_json) {
  const base::Time now = clock_->Now();
  const std::string live(base::TrimSpace(live_text));
  const std::string& dir = core::Dir(*c_);
  auto st = placeReturnStateOf(dir);
  auto seam = serversSeamOf();
  placeReturnView v;

  if (seam->catalogue && !live.empty()) {
    if (auto cat = seam->catalogue(now); cat && *cat) {
      for (const auto& loc : (*cat)->Locations) {
        if (std::find(loc.Nodes.begin(), loc.Nodes.end(), live) == loc.Nodes.end()) continue;
        if (!retiredLocationID(loc.ID)) {
          v.liveCountry = loc.Country;
          v.liveN = loc.N;
        }
        break;
      }
    }
  }
  const serverdir::Constraint k = seam->constraint ? seam->constraint(now) : serverdir::Constraint{};
  if (k.Manual) {
    v.placeId = k.Location.ID;
    v.placeCountry = k.Location.Country;
    v.placeN = k.Location.N;
    const auto& nodes = k.Location.Nodes;
    if (!live.empty() && std::find(nodes.begin(), nodes.end(), live) != nodes.end()) {
      v.state = "home";
    } else if (k.Err || !(seam->placeLeads && seam->placeLeads(k))) {
      v.state = "unavailable";
    } else {
      v.state = "fallback";
    }
  }

  auto [sc, blank] = parseServersCtx(ctx_json);
  placeSituation s;
  s.live = live;
  s.place = k.Location.ID;
  s.blank = blank;
  s.key = planNetKey(core::RecoverySalt(*c_), sc.attachment(), sc.facts);

  placeReturnHooks h;
  h.jitterKey = (seam->salt ? seam->salt() : std::string()) + "|place-return";
  h.forgive = [this, dir, k, key = s.key, now] {
    auto mem = planMemoryFor();
    const int n = mem->Forgive(key, placeRungIDs(dir, k), now);
    persistPlan(*mem);
    return n;
  };
  if (core::HasLog(*c_)) h.log = [this](const std::string& line) { core::Log(*c_, line); };
  h.check = [this, place = k.Location.ID, ctx = std::string(ctx_json)] { return placeReturnCheck(place, ctx); };
  h.background = [this](std::function<void()> fn) { runBackground(std::move(fn)); };
  placeReturnStep(st, v, s, clock_->Monotonic(), h);
  return encodeJSON(v);
}

}  // namespace numir::mobile
