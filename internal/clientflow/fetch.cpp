// The configuration fetch at one issuer door, the lineage authority check and the move of
// a record's lineage floor.
#include "internal/clientflow/fetch.h"

#include <chrono>

#include "internal/base/encoding.h"
#include "internal/base/json_codec.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/clock.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/serverdir/serverdir.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;

namespace {

struct fetchChallenge {
  std::string Nonce;
  base::json::Raw ServerTime;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("nonce", &fetchChallenge::Nonce), Field("serverTime", &fetchChallenge::ServerTime)};
  }
};

struct fetchChallengeRequest {
  std::string ClientID;
  static auto JsonFields() { return std::tuple{base::json::Field("clientId", &fetchChallengeRequest::ClientID)}; }
};

struct fetchAnswer {
  std::string Document;
  std::string Signature;
  bool Relayed = false;
  std::string RelayedBy;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("document", &fetchAnswer::Document), Field("signature", &fetchAnswer::Signature),
                      Field("relayed", &fetchAnswer::Relayed), Field("relayedBy", &fetchAnswer::RelayedBy)};
  }
};

// One POST of JSON at a door: the status, the answer's headers, the body of a 200, and
// an error for a transport failure or any status other than 200 and 304.
struct posted {
  int status = 0;
  base::http::Header header;
  std::string body;
  Error err;
};

using poster = std::function<posted(std::string_view url, std::string_view body)>;

base::Result<poster> doorPoster(Client& c, const attempt& a, const door::Door& d) {
  if (c.hooks().doorClientHook) {
    NUMIR_TRY(doorHTTP h, c.hooks().doorClientHook(a.Ctx, a.Connect, a.Request, a.TraceID, d));
    return poster([h](std::string_view url, std::string_view body) {
      posted p;
      auto r = h.postJSONH(url, body);
      if (!r) {
        p.err = r.error();
        return p;
      }
      p.status = r->status;
      p.header = r->header;
      if (p.status == 200 || p.status == 304) {
        if (p.status == 200) p.body = std::move(r->body);
        return p;
      }
      std::string text(base::TrimSpace(std::string_view(r->body).substr(0, kMaxErrorBodyBytes)));
      p.err = makeStatusError(statusError{std::string(url), p.status, std::move(text), "POST"});
      return p;
    });
  }
  NUMIR_TRY(std::shared_ptr<DoorClient> client, doorClient(a.Ctx, a.Connect, a.Request, a.TraceID, d));
  return poster([client](std::string_view url, std::string_view body) {
    posted p;
    postResult r = postJSONH(
        *client, url, body,
        [&p](std::string_view text) -> base::Status {
          p.body = std::string(text);
          return base::Ok();
        },
        [&p](const base::http::Header& h) { p.header = h; });
    p.status = r.status;
    p.err = r.err;
    return p;
  });
}

clientgen::VerifyInput verifyInput(const Identity& id, const Adopted& held, const signing::TrustStore* store,
                                   base::Time at) {
  clientgen::VerifyInput in;
  in.Store = store;
  in.ClientID = id.ClientID;
  in.DeviceKey = id.TunnelKeyPublic;
  in.HaveGeneration = held.Generation;
  in.HaveRevision = held.Revision;
  in.HaveDigest = held.Digest;
  in.TrustBundleVersion = held.TrustBundleVersion;
  in.HavePublicationRevision = held.PublicationRevision;
  in.Floor = held.LineageFloor;
  if (store != nullptr) in.VerifyTransition = lineageAuthority(store, at);
  in.LegacyWindow = held.LegacyWindow;
  in.BuildVersion = std::string(kClientVersion);
  std::vector<std::string> caps = BuildCapabilities();
  in.Capabilities.emplace(caps.begin(), caps.end());
  in.Now = at;
  return in;
}

}  // namespace

std::map<std::string, base::json::Value> fetchFields(std::string_view dir, std::string_view client_id,
                                                     std::string_view nonce, uint64_t have_generation,
                                                     uint64_t have_revision, const std::vector<std::string>& caps) {
  std::map<std::string, base::json::Value> m;
  m["clientId"] = base::json::Value::String(std::string(client_id));
  m["nonce"] = base::json::Value::String(std::string(nonce));
  m["haveGeneration"] = base::json::Value::Uint(have_generation);
  m["haveRevision"] = base::json::Value::Uint(have_revision);
  m["clientVersion"] = base::json::Value::String(std::string(kClientVersion));
  std::vector<base::json::Value> list;
  for (const std::string& c : caps) list.push_back(base::json::Value::String(c));
  m["capabilities"] = base::json::Value::Array(std::move(list));
  serverdir::Store store;
  store.Dir = std::string(dir);
  const std::string choice(base::TrimSpace(store.Selection().ID));
  if (!choice.empty() && choice != "auto") m["location"] = base::json::Value::String(choice);
  return m;
}

lineage::Verifier lineageAuthority(const signing::TrustStore* store, base::Time at) {
  return transitionChecker(store, at);
}

fetchOutcome Client::fetchFrom(const attempt& a, const Identity& id, const Adopted& held, const door::Door& d,
                               const signing::TrustStore& store) {
  fetchOutcome out;
  auto post = doorPoster(*this, a, d);
  if (!post) {
    out.err = post.error();
    return out;
  }
  auto seed = decodeSeed(id.DeviceKeyPrivate);
  if (!seed) {
    out.err = seed.error();
    return out;
  }
  const std::string base_url = d.URL();

  const base::Time sent = now();
  const auto started = std::chrono::steady_clock::now();
  auto challenge_body = base::json::Marshal(fetchChallengeRequest{id.ClientID});
  if (!challenge_body) {
    out.err = challenge_body.error();
    return out;
  }
  posted ch = (*post)(base_url + "/v1/clientgen/challenge", *challenge_body);
  const base::Duration rtt{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                               started)
                               .count()};
  if (ch.err) {
    if (ch.status == 429) {
      out.err = busyFrom("challenge", ch.err, &ch.header, now()).AsError();
    } else {
      out.err = Errorf("challenge: %w", ch.err);
    }
    return out;
  }
  fetchChallenge cha;
  if (ch.status == 200) (void)base::json::Unmarshal(ch.body, cha);
  if (cha.Nonce.empty()) {
    out.err = Error("challenge returned no nonce");
    return out;
  }
  const DoorClockNote clock_note =
      syncAccess().noteDoorClock(d.ID, readDate(ch.header), parseServerTime(cha.ServerTime.bytes), sent, rtt);
  out.clockOff = clock_note.off;

  requestMap fields = fetchFields(dir(), id.ClientID, cha.Nonce, held.Generation, held.Revision, BuildCapabilities());
  auto signed_body = signedRequest(&fields, base::ByteView(seed->data(), seed->size()));
  if (!signed_body) {
    out.err = signed_body.error();
    return out;
  }
  posted fe = (*post)(base_url + "/v1/clientgen/fetch", *signed_body);
  fetchAnswer ans;
  if (!fe.err && fe.status == 200) {
    if (auto r = base::json::Unmarshal(fe.body, ans); !r) {
      out.err = Errorf("fetch: %w", r.error());
      return out;
    }
  }
  out.relayed = ans.Relayed || fe.header.Get(kDocSourceHeader) == "relay";
  if (fe.err) {
    if (fe.status == 429) {
      out.err = busyFrom("fetch", fe.err, &fe.header, now()).AsError();
    } else if (fe.status == 401) {
      out.err = Errorf("fetch: %w: %w", errUnknownDevice, fe.err);
    } else {
      out.err = Errorf("fetch: %w", fe.err);
    }
    return out;
  }
  if (fe.status == 304) {
    out.err = held.Body.empty() ? Error("the service says nothing is newer, but this device holds no configuration")
                                : errNotModified;
    return out;
  }
  auto doc = base::Base64Std.Decode(base::TrimSpace(ans.Document));
  if (!doc) {
    out.err = Errorf("document is not valid base64: %w", doc.error());
    return out;
  }
  auto sig = base::Base64Std.Decode(base::TrimSpace(ans.Signature));
  if (!sig) {
    out.err = Errorf("signature is not valid base64: %w", sig.error());
    return out;
  }
  logf("[candidate_received] door %s served %d document bytes (relayed=%v)", d.ID, doc->size(), ans.Relayed);

  const base::Time at = now();
  clientgen::VerifyInput in = verifyInput(id, held, &store, at);
  in.Payload = std::string(base::AsText(*doc));
  in.Signature = std::string(base::AsText(*sig));
  if (!ans.Relayed) in.Nonce = cha.Nonce;
  const auto verify_started = std::chrono::steady_clock::now();
  clientgen::VerifyOutcome v = clientgen::Verify(in);
  if (coldtrace::Enabled()) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - verify_started).count();
    coldtrace::Point("verify", base::Sprintf("door=%s bytes=%d ms=%d ok=%v", d.ID, doc->size(), int64_t(ms), !v.Err));
  }
  Accepted acc;
  if (v.Result) {
    acc.Verified = *v.Result;
    acc.Body = *doc;
    acc.Signature = *sig;
    acc.Relayed = ans.Relayed;
    acc.Minted = !ans.Relayed;
  }
  if (v.Err) {
    if (v.Result && base::Is(v.Err, clientgen::ErrEmergencyDisable)) {
      logf("[candidate_verified] door %s served a signed DISABLE for generation %d revision %d: %v", d.ID,
           v.Result->Doc.Generation, v.Result->Doc.Revision, v.Err);
      out.minted = acc.Minted;
      out.answer = std::move(acc);
      out.err = v.Err;
      return out;
    }
    noteDocClock(v.Err);
    if (auto [nb, found] = clientgen::NotBeforeOf(v.Err); found && !clock_note.measured)
      syncAccess().noteDocumentWindow(nb, at);
    out.err = v.Err;
    return out;
  }
  if (ans.Relayed) {
    logf("configuration generation %d revision %d came from a RELAY door; it was minted by %s and served from a copy, "
         "so it is not newer than that copy",
         acc.Verified.Doc.Generation, acc.Verified.Doc.Revision, ans.RelayedBy);
  }
  logf("[candidate_verified] door %s served generation %d revision %d, signature and floors checked (minted=%v)", d.ID,
       acc.Verified.Doc.Generation, acc.Verified.Doc.Revision, acc.Minted);
  out.minted = acc.Minted;
  out.answer = std::move(acc);
  return out;
}

}  // namespace numir::clientflow
