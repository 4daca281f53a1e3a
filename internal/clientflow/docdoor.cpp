#include "internal/clientflow/docdoor.h"

#include "internal/base/json_codec.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/walk.h"
#include "internal/nheader/nheader.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;

namespace {

rawAnswer roundTrip(DoorClient& c, base::http::Request req, size_t cap) {
  rawAnswer out;
  auto r = c.Do(req);
  if (!r) {
    out.err = makeUnreachableError(r.error());
    return out;
  }
  out.status = r->status_code;
  out.header = r->header;
  if (r->stream) {
    bodyRead got = readDoorBody(*r->stream, cap, nullptr);
    (void)r->stream->Close();  // read or abandoned; nothing more to learn from it
    out.body = std::move(got.bytes);
    out.err = got.err;
  } else {
    out.body = r->body.substr(0, cap);
  }
  return out;
}

}  // namespace

docDoor transportDocDoor(std::shared_ptr<DoorClient> client) {
  docDoor d;
  d.post = [client](std::string_view url, std::string_view body, size_t cap) {
    auto u = parseURL(url);
    if (!u) return rawAnswer{0, {}, {}, u.error()};
    base::http::Request req;
    req.method = "POST";
    req.url = std::move(*u);
    req.body = std::string(body);
    req.header.Set("Content-Type", "application/json");
    nheader::Stamp(&req.header, transportSettings().HelloProfile);
    return roundTrip(*client, std::move(req), cap);
  };
  d.get = [client](const base::Context& ctx, std::string_view url, std::string_view if_none_match, size_t cap) {
    auto u = parseURL(url);
    if (!u) return rawAnswer{0, {}, {}, u.error()};
    base::http::Request req;
    req.method = "GET";
    req.url = std::move(*u);
    req.ctx = ctx;
    nheader::Stamp(&req.header, transportSettings().HelloProfile);
    if (!if_none_match.empty()) req.header.Set("If-None-Match", std::string(if_none_match));
    return roundTrip(*client, std::move(req), cap);
  };
  return d;
}

postResult postJSONVia(const docDoor& d, std::string_view url, std::string_view body, const jsonDest& v,
                       base::http::Header* header) {
  rawAnswer a = d.post(url, body, kMaxAnswerBytes);
  if (header != nullptr) *header = a.header;
  if (a.status == 0) return {0, a.err ? a.err : base::NewError("the door gave no answer")};
  if (a.status == 200) {
    if (a.err) return {200, a.err};
    if (v) {
      if (auto st = v(a.body); !st) return {200, st.error()};
    }
    return {200, {}};
  }
  std::string_view text = base::TrimSpace(std::string_view(a.body).substr(0, kMaxErrorBodyBytes));
  return {a.status, Errorf("%s: HTTP %d %s", url, a.status, text)};
}

challengeOutcome challengeVia(const docDoor& d, std::string_view base_url, std::string_view client_id) {
  challengeOutcome out;
  auto body = base::json::Marshal(challengeBody{std::string(client_id)});
  if (!body) {
    out.r = {0, body.error()};
    return out;
  }
  challengeReply reply;
  out.r = postJSONVia(d, std::string(base_url) + "/v1/clientgen/challenge", *body, into(&reply), &out.header);
  out.nonce = reply.Nonce;
  return out;
}

walkStep stepInto(const Client& c, walk& w, const door::Door& d) {
  walkStep s;
  s.c = &c;
  s.w = &w;
  s.d = &d;
  auto a = w.next(d);
  if (!a) return s;
  s.granted = true;
  s.started = c.clock();
  auto client = c.docDoorFor(*a, d);
  if (!client) {
    s.clientErr = client.error();
    s.note(s.clientErr);
    return s;
  }
  s.client = std::move(*client);
  return s;
}

challengeOutcome walkStep::challenge(std::string_view client_id) const { return challengeVia(client, d->URL(), client_id); }

void walkStep::note(const base::Error& err) const { w->note(c->clock() - started, err, *d); }

base::Result<docDoor> Client::docDoorFor(const attempt& a, const door::Door& d) const {
  if (hooks().docDoorHook) return hooks().docDoorHook(a, d);
  NUMIR_TRY(std::shared_ptr<DoorClient> c, doorClient(a.Ctx, a.Connect, a.Request, a.TraceID, d));
  return transportDocDoor(std::move(c));
}

}  // namespace numir::clientflow
