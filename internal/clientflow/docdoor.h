// One door as the directory documents reach it: a POST of JSON bytes and a GET, each
// answer read up to a cap whatever its status, so the callers apply their own limits and
// status rules. Walk attempts get one from Client::docDoorFor; tests hand in fakes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"

namespace numir::clientflow {

struct rawAnswer {
  int status = 0;              // 0: the door gave no answer
  base::http::Header header;
  std::string body;            // at most the cap asked for
  base::Error err;             // a transport or read failure
};

struct docDoor {
  std::function<rawAnswer(std::string_view url, std::string_view body, size_t cap)> post;
  // if_none_match empty: no such header.
  std::function<rawAnswer(const base::Context& ctx, std::string_view url, std::string_view if_none_match, size_t cap)>
      get;
};

}  // namespace numir::clientflow

#include <memory>
#include <optional>

#include "internal/base/json_codec.h"
#include "internal/clientflow/exchange.h"
#include "internal/door/door.h"

namespace numir::clientflow {

// A door client's requests as a docDoor; the request's context is the attempt's.
docDoor transportDocDoor(std::shared_ptr<DoorClient> client);

// postJSONH's contract over a docDoor: 200 decodes at most 1 MiB into v; any other status
// is the error "<url>: HTTP <status> <text of the answer>".
postResult postJSONVia(const docDoor& d, std::string_view url, std::string_view body, const jsonDest& v,
                       base::http::Header* header = nullptr);

// The challenge's request body and answer, as every door speaks them.
struct challengeBody {
  std::string ClientID;
  static auto JsonFields() { return std::tuple{base::json::Field("clientId", &challengeBody::ClientID)}; }
};
struct challengeReply {
  std::string Nonce;
  static auto JsonFields() { return std::tuple{base::json::Field("nonce", &challengeReply::Nonce)}; }
};

// The challenge of a door: POST {"clientId"} to "<base>/v1/clientgen/challenge".
struct challengeOutcome {
  std::string nonce;
  postResult r;
  base::http::Header header;
};
challengeOutcome challengeVia(const docDoor& d, std::string_view base_url, std::string_view client_id);

struct Client;
class walk;

// One door of a walk as the directory-document operations ask it: the walk's attempt, the
// door's client, and the instant the door was taken, so that every outcome is noted with
// the time the door took. A client that cannot be made is noted at once.
struct walkStep {
  const Client* c = nullptr;
  walk* w = nullptr;
  const door::Door* d = nullptr;
  base::MonoTime started;  // on the client's clock()
  bool granted = false;   // false: the walk refused the door (out of budget or ended)
  docDoor client;
  base::Error clientErr;  // granted, but the door's client could not be made

  bool ready() const { return granted && !clientErr; }
  challengeOutcome challenge(std::string_view client_id) const;
  void note(const base::Error& err) const;
};
walkStep stepInto(const Client& c, walk& w, const door::Door& d);

}  // namespace numir::clientflow
