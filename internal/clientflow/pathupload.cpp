/*
 * Sends path reports to the first door that takes them and returns the count that door says it
 * accepted. Both public overloads lead to one routine, which checks the size, strips the reports,
 * loads the identity and then walks the doors with a challenge and a signed post. Stripping comes
 * before signing, so the removed hashes are in no request. The order of the early checks decides
 * which error a caller sees.
 */
#include "internal/clientflow/pathupload.h"

#include "internal/base/json.h"
#include "internal/clientflow/docdoor.h"
#include "internal/clientflow/pathfetch.h"
#include "internal/clientflow/walk.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;
using base::json::Value;

namespace {

// Removes every member with this key, duplicates included, but only at the top level of obj;
// callers pick the depth.
void dropKey(Value& obj, std::string_view key) {
  auto& ms = obj.members();
  std::erase_if(ms, [&](const base::json::Member& m) { return m.key == key; });
}

struct acceptedAnswer {
  int64_t Accepted = 0;
  static auto JsonFields() { return std::tuple{base::json::Field("accepted", &acceptedAnswer::Accepted)}; }
};

}  // namespace

base::Result<Value> scrubPathReports(std::string_view reports) {
  auto v = base::json::Parse(reports);
  if (!v) return Fail(Errorf("clientflow: reports are not a JSON array: %w", v.error()));
  if (!v->is_array()) {
    return Fail(Errorf("clientflow: reports are not a JSON array: %w",
                       base::NewError("json: cannot unmarshal a non-array value into a list of reports")));
  }
  for (Value& item : v->items()) {
    // Elements that are not objects stay in the array as they are, so a 7 among the reports is
    // sent as 7.
    if (!item.is_object()) continue;
    dropKey(item, "networkKeyHash");
    for (base::json::Member& m : item.members()) {
      if (m.key == "report" && m.value.is_object()) dropKey(m.value, "networkKeyHash");
    }
  }
  return std::move(*v);
}

namespace {

// authorities absent: the issuer doors.
base::Result<int64_t> uploadReports(Client& c, std::string_view reports,
                                    const std::vector<PathsAuthority>* authorities) {
  if (reports.empty() || reports == "[]") return int64_t{0};
  // The size is judged first, before anything is read or any door is asked.
  if (reports.size() > kMaxPathReports) {
    // The limit applies to the raw text, before the hashes are removed.
    return Fail(Errorf("clientflow: %d bytes of reports, limit %d", reports.size(), kMaxPathReports));
  }
  NUMIR_TRY(Value items, scrubPathReports(reports));
  NUMIR_TRY(Identity id, registeredIdentity(c));
  NUMIR_TRY(auto seed, decodeSeed(id.DeviceKeyPrivate));
  struct wipe {
    std::array<uint8_t, 32>& s;
    ~wipe() { base::SecureZero(s); }
  } wiper{seed};
  std::vector<door::Door> doors;
  // A null pointer and an empty list both end at the issuer doors, since either leaves doors
  // empty.
  if (authorities != nullptr) {
    NUMIR_TRY(doors, authorityDoors(*authorities, c.now()));
  }
  auto st = door::Store{c.dir()}.Load();
  // A store that fails to load matters only when no authority door exists; otherwise its state is
  // not used.
  if (!st && doors.empty()) return Fail(st.error());
  if (doors.empty()) {
    st->ClientID = id.ClientID;
    NUMIR_TRY(doors, c.access().doorsFor(&*st, "issuer"));
  }

  auto [w, ordered] = c.access().newWalkCtx(base::Background(), "paths", doors);
  struct ender {
    walk* w;
    ~ender() { w->done(); }
  } end{w.get()};
  base::Error last;
  for (const door::Door& d : ordered) {
    const walkStep step = stepInto(c, *w, d);
    // Running out of budget keeps the previous door's error; with none recorded, the result is
    // ErrNoDoorAcceptedReports.
    if (!step.granted) break;
    if (!step.ready()) {
      last = step.clientErr;
      continue;
    }
    challengeOutcome ch = step.challenge(id.ClientID);
    if (ch.r.err || ch.nonce.empty()) {
      last = ch.r.err ? ch.r.err : base::NewError("challenge returned no nonce");
      step.note(last);
      continue;
    }
    // items is copied into the map, because the next door needs the same reports with its own
    // nonce.
    requestMap m{{"clientId", Value::String(id.ClientID)}, {"nonce", Value::String(ch.nonce)}, {"items", items}};
    auto body = signedRequest(&m, base::ByteView(seed.data(), seed.size()));
    if (!body) return Fail(body.error());
    acceptedAnswer ans;
    postResult r = postJSONVia(step.client, d.URL() + "/v1/paths/report", *body, into(&ans));
    // A 404 to the report itself ends the upload without asking another door, whereas
    // FetchPathPolicy moves on. A 404 to the challenge is an ordinary failure and the walk
    // continues.
    if (r.status == 404) {
      step.note({});
      return Fail(ErrReportsNotAccepted);
    }
    if (r.err) {
      last = r.err;
      step.note(last);
      continue;
    }
    step.note({});
    return ans.Accepted;
  }
  if (last) return Fail(last);
  return Fail(ErrNoDoorAcceptedReports);
}

}  // namespace

base::Result<int64_t> Client::UploadPathReports(std::string_view reports) {
  return uploadReports(*this, reports, nullptr);
}

base::Result<int64_t> Client::UploadPathReports(std::string_view reports,
                                                const std::vector<PathsAuthority>& authorities) {
  return uploadReports(*this, reports, &authorities);
}

}  // namespace numir::clientflow
