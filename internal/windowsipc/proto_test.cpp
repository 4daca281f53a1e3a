/*
 * Pins the message protocol to exact JSON and exact error texts, so a reworded message or a
 * shifted limit fails here. Requests are followed from validation and role checks through decoding
 * and encoding; responses from encoding, where an oversize status loses notices or gives way to a
 * fixed answer, back through decoding. The later tests call Redact directly to check what it cuts,
 * drops or replaces in a status. Req, Repeat and Full build the inputs; the tests share no mutable
 * state and can run in any order. Limits count bytes, not characters, so expected sizes include
 * the three bytes of an ellipsis.
 */
#include "internal/windowsipc/proto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/base/testing.h"

namespace proto_test {

using namespace numir;
using namespace numir::windowsipc;

struct ValidateCase {
  const char* name;
  Request req;
  std::string want;  // empty: passes
};

// Fields left out stay empty or zero, so a case spells out just what it is about. The same builder
// makes the expected values that decoded requests are compared with.
Request Req(int64_t v, std::string op, std::string reason = "", std::string server = "",
            int64_t chunk = 0) {
  Request r;
  r.v = v;
  r.op = std::move(op);
  r.reason = std::move(reason);
  r.server = std::move(server);
  r.chunk = chunk;
  return r;
}

// The count is of copies, not bytes: 101 copies of a two-byte character give 202 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The order shows in "version before op", which breaks two rules at once, version 0 and operation
// "nope", and has to report the version. Limits are tried on both sides: 200 and 201 bytes of
// reason, chunks 127 and 128. The 101 two-byte characters would pass a limit of 200 characters but
// fail as 202 bytes.
TEST(Messages, ValidateChecksInOrder) {
  const std::vector<ValidateCase> cases = {
      {"version", Req(2, "status"),
       "windowsipc: this service speaks protocol 1 and the caller spoke 2"},
      {"version before op", Req(0, "nope"),
       "windowsipc: this service speaks protocol 1 and the caller spoke 0"},
      {"unknown op", Req(1, "Status"), "windowsipc: unknown operation \"Status\""},
      {"reason 200 bytes", Req(1, "status", std::string(200, 'r')), ""},
      {"reason 201 bytes", Req(1, "status", std::string(201, 'r')),
       "windowsipc: the caller's reason is longer than any log line should be"},
      {"reason counts bytes", Req(1, "status", Repeat("\xD0\xB6", 101)),
       "windowsipc: the caller's reason is longer than any log line should be"},
      {"chunk on status", Req(1, "status", "", "", 1), "windowsipc: status does not take a chunk"},
      {"chunk 127", Req(1, "diag-export", "", "", 127), ""},
      {"chunk 128", Req(1, "diag-export", "", "", 128),
       "windowsipc: no diagnostics export has that many chunks"},
      {"chunk -1", Req(1, "diag-export", "", "", -1),
       "windowsipc: no diagnostics export has that many chunks"},
      {"server 65 bytes", Req(1, "server-select", "", std::string(65, 'a')),
       "windowsipc: no location id is that long"},
      {"server mixed", Req(1, "server-select", "", "de-1_fra.2:x"), ""},
      {"server with space", Req(1, "server-select", "", "de 1"),
       "windowsipc: a location id is a short identifier, and this is not one"},
      {"server non-ASCII", Req(1, "server-select", "", "d\xC3\xA9"),
       "windowsipc: a location id is a short identifier, and this is not one"},
      {"server on connect", Req(1, "connect", "", "auto"), "windowsipc: connect does not take a server"},
      {"server-select bare", Req(1, "server-select"),
       "windowsipc: server-select needs \"auto\" or a location id"},
      {"server-select auto", Req(1, "server-select", "", "auto"), ""},
  };
  for (const auto& c : cases) {
    // A passing request yields an error with an empty message, so one comparison covers acceptance
    // and refusal alike.
    base::Error err = Validate(c.req);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

// An unknown operation is refused as such even for "admin", so the operation is looked up before
// the role matters. An empty role is treated like "unknown": it is denied even status.
TEST(Messages, AuthorizeByRole) {
  struct Case {
    std::string op, role, want;
  };
  const std::string repair_refused =
      "windowsipc: repair reconciles the firewall and tears down adapters; it is a support action "
      "and needs an elevated administrator";
  const std::vector<Case> cases = {
      {"bogus", "admin", "windowsipc: unknown operation \"bogus\""},
      {"repair", "admin", ""},
      {"repair", "system", ""},
      {"repair", "interactive", repair_refused},
      {"full-carry", "interactive", ""},
      {"server-select", "interactive", ""},
      {"status", "unknown",
       "windowsipc: the caller could not be identified, so status is refused; an unanswerable "
       "question about identity is a denial"},
      {"status", "", "windowsipc: the caller could not be identified, so status is refused; an "
                     "unanswerable question about identity is a denial"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Authorize(c.op, c.role).message(), c.want) << c.op << " " << c.role;
  }
}

TEST(Messages, DecodeRequest) {
  // A status request padded with spaces to exactly n bytes.
  auto padded = [](size_t n) {
    std::string s = R"({"v":1,"op":"status"})";
    s.append(n - s.size(), ' ');
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_err;  // prefix; empty: decodes
    Request want;
  };
  // The cases follow the order of the checks: empty, size, parsing, validation. The 65537 braces
  // are not JSON either, so getting the size message proves that the size is checked first. A JSON
  // null parses and leaves the version at 0, which validation then refuses. Bytes after the first
  // complete value are ignored.
  const std::vector<Case> cases = {
      {"empty", "", "windowsipc: an empty request", {}},
      {"65536 bytes", padded(65536), "", Req(1, "status")},
      {"65537 bytes (not parsed)", std::string(65537, '{'),
       "windowsipc: a 65537-byte request; the ceiling is 65536", {}},
      {"unknown key", R"({"v":1,"op":"status","extra":1})",
       "windowsipc: the request does not parse: json: unknown field \"extra\"", {}},
      {"wrong type", R"({"v":"1","op":"status"})", "windowsipc: the request does not parse: json: cannot unmarshal string", {}},
      {"not JSON", "hello", "windowsipc: the request does not parse: ", {}},
      {"null", "null", "windowsipc: this service speaks protocol 1 and the caller spoke 0", {}},
      {"trailing bytes", R"({"v":1,"op":"status"}garbage{)", "", Req(1, "status")},
      {"invalid validation", R"({"v":1,"op":"connect","chunk":3})",
       "windowsipc: connect does not take a chunk", {}},
      {"full", R"({"v":1,"op":"diag-export","reason":"r","chunk":5})", "",
       Req(1, "diag-export", "r", "", 5)},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.bytes);
    // Errors are matched by prefix because the JSON parser's own wording may follow. The ASSERT
    // forms leave the test on failure, so neither a missing value nor a missing error is read
    // afterwards.
    if (c.want_err.empty()) {
      ASSERT_THAT(r, base::testing::IsOk()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want_err)) << c.name;
    }
  }
  // Invalid UTF-8 in a text is read, not refused; the log cleans it later.
  auto bad = DecodeRequest("{\"v\":1,\"op\":\"status\",\"reason\":\"a\xFF\"}");
  ASSERT_THAT(bad, base::testing::IsOk());
  EXPECT_EQ(bad->op, "status");
}

TEST(Messages, EncodeRequest) {
  // The request is given version 0 and is written with 1: the encoder puts in the protocol version
  // itself. The zero chunk is left out of the JSON.
  auto r = EncodeRequest(Req(0, "server-select", "why", "auto"));
  ASSERT_THAT(r, base::testing::IsOk());
  EXPECT_EQ(*r, R"({"v":1,"op":"server-select","reason":"why","server":"auto"})");
  // A 70000-byte reason breaks the 200-byte rule as well, yet the error reported is the one about
  // the whole message.
  auto big = EncodeRequest(Req(1, "status", std::string(70000, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "windowsipc: the request is larger than the protocol allows");
}

// The values differ from the defaults of an empty status, so a test can tell this status from the
// blank one in the fixed answer. Optional parts such as servers, carry and acceptance stay unset.
Status Full() {
  Status s;
  s.phase = "connected";
  s.protected_ = true;
  s.handshakeAgeSec = -1;
  return s;
}

TEST(Messages, EncodeResponse) {
  auto ok = EncodeResponse(OK(Full()));
  ASSERT_THAT(ok, base::testing::IsOk());
  // Unset optional parts do not appear at all, while plain fields are written even when false or
  // zero.
  EXPECT_EQ(*ok,
            R"({"v":1,"ok":true,"status":{"v":1,"phase":"connected","protected":true,"desiredOn":false,"rung":0,"handshakeAgeSec":-1}})");

  // Oversize: the fixed answer, unclipped, so its status is all empty.
  Status huge = Full();
  // The ids alone take 64 × 64 × 6 = 24576 bytes once escaped.
  for (int i = 0; i < 64; ++i) {
    ServerLocation loc;
    loc.id = std::string(64, '<');  // written as \u003c, six bytes each
    loc.country = "DE";
    if (!huge.servers) huge.servers.emplace();
    huge.servers->locations.push_back(loc);
  }
  // Both bodies are filled, so a notice costs 2 × 1200 × 6 = 14400 bytes. With the ids, two
  // notices come to 53376 bytes and fit under 65536; three come to 67776 and do not. That is why
  // two are expected below.
  for (int i = 0; i < 5; ++i) {
    NoticeCard c;
    c.id = std::to_string(i);
    c.bodyRu = c.bodyEn = std::string(1200, '<');
    huge.notices.push_back(c);
  }
  // The last notices give way until the answer fits.
  auto trimmed = EncodeResponse(OK(huge));
  ASSERT_THAT(trimmed, base::testing::IsOk());
  EXPECT_LE(trimmed->size(), kMaxMessage);
  // Reading the answer back shows that trimming left valid JSON, that notices went from the end,
  // and that no location was given up for them.
  auto back = DecodeResponse(*trimmed);
  ASSERT_THAT(back, base::testing::IsOk());
  EXPECT_TRUE(back->ok);
  ASSERT_EQ(back->status.notices.size(), 2u);
  EXPECT_EQ(back->status.notices[1].id, "1");
  EXPECT_EQ(back->status.servers->locations.size(), 64u);

  // Past that, the fixed answer, unclipped, so its status is all empty.
  Response with_chunk = OK(huge);
  with_chunk.diag.emplace();
  // The chunk and the ids make 64576 bytes, leaving 960 for the JSON around 64 locations and all
  // the rest. Dropping notices cannot make that fit, so the fixed answer comes out. It is still a
  // successful encoding: the failure is told inside the message, as ok false.
  with_chunk.diag->data = std::string(40000, 'Q');
  auto over = EncodeResponse(with_chunk);
  ASSERT_THAT(over, base::testing::IsOk());
  EXPECT_EQ(*over,
            R"({"v":1,"ok":false,"error":"the service produced a status larger than the protocol allows","status":{"v":0,"phase":"","protected":false,"desiredOn":false,"rung":0,"handshakeAgeSec":0}})");
}

// The four reasons alone hold 80000 bytes, more than a message may have. The answer must still
// arrive with ok true, which requires the texts to be cut before the size is judged.
TEST(Messages, LongAcceptanceReasonsDoNotMakeEveryAnswerOversize) {
  Status s = Full();
  AcceptanceStatus a;
  a.state = "done";
  a.acceptance = Repeat("voided ", 800);
  a.error = Repeat("failed ", 800);
  for (const char* k : {"smallHttps", "body64KiB", "dnsLeak"}) {
    a.checks[k] = "FAIL";
    // Spaces break up any token-like run; 20000 letters in a row would be taken for a secret and
    // replaced instead of cut.
    a.why[k] = std::string(20000, ' ');
  }
  // Neither "notACheck" nor "bogus" is a known check name, so both entries are dropped and three
  // remain in each map.
  a.why["notACheck"] = std::string(20000, ' ');
  a.checks["bogus"] = "x";
  s.acceptance = a;
  auto enc = EncodeResponse(OK(s));
  ASSERT_THAT(enc, base::testing::IsOk());
  auto back = DecodeResponse(*enc);
  ASSERT_THAT(back, base::testing::IsOk());
  EXPECT_TRUE(back->ok);
  ASSERT_TRUE(back->status.acceptance);
  const AcceptanceStatus& got = *back->status.acceptance;
  EXPECT_EQ(got.why.size(), 3u);
  EXPECT_EQ(got.checks.size(), 3u);
  // The ellipsis is three bytes in UTF-8 and comes on top of the limit: 120 bytes of reason become
  // 123, and the two longer texts are cut at 300 and measure 303.
  EXPECT_EQ(got.why.at("dnsLeak"), std::string(120, ' ') + "…");
  EXPECT_EQ(got.acceptance.size(), 303u);
  EXPECT_EQ(got.error.size(), 303u);
}

TEST(Messages, DecodeResponse) {
  struct Case {
    std::string bytes, want_err;
  };
  const std::vector<Case> cases = {
      {"", "windowsipc: an empty response"},
      {std::string(65537, ' '), "windowsipc: a 65537-byte response"},
      {"[1]", "windowsipc: the response does not parse: "},
      {R"({"v":1,"ok":"yes"})", "windowsipc: the response does not parse: "},
      {R"({"v":2,"ok":true})", "windowsipc: the service speaks protocol 2 and this caller speaks 1"},
  };
  for (const auto& c : cases) {
    auto r = DecodeResponse(c.bytes);
    // The printed input is cut to 40 bytes because one case is 65537 bytes long.
    ASSERT_FALSE(r) << c.bytes.substr(0, 40);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want_err));
  }
  // An unknown key such as "later" is accepted here, whereas a request with an unknown key is
  // refused. A response with ok false still decodes; the service's error is data in the result.
  auto r = DecodeResponse(R"({"v":1,"ok":false,"error":"no","later":3,"status":{"v":1,"phase":"error"}})");
  ASSERT_THAT(r, base::testing::IsOk());
  EXPECT_EQ(r->error, "no");
  EXPECT_EQ(r->status.phase, "error");
}

TEST(Messages, ClipAndCountry) {
  // The ellipsis is added just when something was cut, so a text of exactly 300 bytes comes back
  // as it was.
  EXPECT_EQ(clip(std::string(301, 'x'), 300), std::string(300, 'x') + "…");
  EXPECT_EQ(clip(std::string(300, 'x'), 300), std::string(300, 'x'));
  // The cut may fall inside a character.
  EXPECT_EQ(clip("\xD0\xB6\xD0\xB6", 3), "\xD0\xB6\xD0…");
  struct Case {
    const char* in;
    const char* out;
  };
  // Two ASCII letters come back in upper case and anything else becomes empty. The last case is
  // two bytes long but holds no letters, so a length check alone would not do.
  for (const Case& c : std::vector<Case>{{"de", "DE"}, {"DE", "DE"}, {"dE", "DE"}, {"", ""},
                                         {"deu", ""}, {"d1", ""}, {"d", ""}, {"\xC3\xA9", ""}}) {
    EXPECT_EQ(clipCountry(c.in), c.out) << c.in;
  }
}

TEST(Messages, SecretsInEveryFreeText) {
  struct Case {
    const char* name;
    std::string text;
    bool secret;
  };
  // Runs are counted across the URL-safe characters and "=": "tok=" with 35 underscores and a dash
  // makes exactly 40. The sourceless policy has a run of 33 and stays, while the full triple in
  // one piece passes 40. A UUID is 36 characters, too short for the run rule, so it has to be
  // recognised by its shape.
  const std::vector<Case> cases = {
      {"39-char run", std::string(39, 'A') + " tail", false},
      {"40-char run", "key " + std::string(40, 'A') + " tail", true},
      {"url-safe run", "tok=" + std::string(35, '_') + "-", true},
      {"policy of no source", "now: policy=none/full-tunnel-lockdown/ direct=0", false},
      {"policy triple in one run", "now: policy=embedded-infra/exclude-routes/embedded+svc:1a2b", true},
      {"policy triple set apart", "now: policy=embedded-infra / exclude-routes / embedded+svc:1a2b", false},
      {"uuid credential", "bad id 550e8400-e29b-41d4-a716-446655440000.", true},
      {"uuid in braces", "{550E8400-E29B-41D4-A716-446655440000}", true},
      {"plain sentence", "dial tcp 192.0.2.1:443: connection refused", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksSecret(c.text), c.secret) << c.name;
    Status s = Full();
    s.lastError = c.text;
    CarryStatus carry;
    carry.state = "unproven";
    carry.why = c.text.substr(0, std::min<size_t>(c.text.size(), 40));
    s.carry = carry;
    AcceptanceStatus a;
    a.acceptance = c.text;
    a.error = c.text;
    a.why["dnsLeak"] = c.text;
    s.acceptance = a;
    Status r = Redact(s);
    // The replacement depends on the field: the two error texts get one placeholder, the
    // acceptance and check reasons the shorter kind. Harmless texts here are below the cutting
    // limits, so they must come back unchanged.
    if (c.secret) {
      EXPECT_EQ(r.lastError, kUnsafeErrorText) << c.name;
      EXPECT_EQ(r.acceptance->acceptance, kUnsafeShortText) << c.name;
      EXPECT_EQ(r.acceptance->error, kUnsafeErrorText) << c.name;
      EXPECT_EQ(r.acceptance->why.at("dnsLeak"), kUnsafeShortText) << c.name;
    } else {
      EXPECT_EQ(r.lastError, c.text) << c.name;
      EXPECT_EQ(r.acceptance->why.at("dnsLeak"), c.text) << c.name;
    }
  }
  // The whole text is looked at before it is cut: a token that the cut would leave 20 bytes of
  // shows none of them.
  for (size_t at : {size_t{260}, size_t{280}, size_t{299}}) {
    Status late = Full();
    late.lastError = std::string(at - 1, '.') + " " + std::string(44, 'k');
    EXPECT_EQ(Redact(late).lastError, kUnsafeErrorText) << at;
    late.carry.emplace();
    // Cutting to 40 bytes first would leave 35 letters after "why: ", too short a run to be
    // noticed.
    late.carry->why = "why: " + std::string(40, 'k');
    EXPECT_EQ(Redact(late).carry->why, kUnsafeShortText);
  }
  // The carry reason is cut to 40 bytes; a UUID inside them is still found.
  Status s = Full();
  s.carry.emplace();
  s.carry->why = "id 550e8400-e29b-41d4-a716-446655440000 and more text";
  EXPECT_EQ(Redact(s).carry->why, kUnsafeShortText);
}

TEST(Messages, RedactServersAndNotices) {
  Status s = Full();
  ServersStatus v;
  for (int i = 0; i < 70; ++i) {
    ServerLocation loc;
    loc.id = "loc" + std::to_string(i);
    // Index 0 needs upper-casing, index 1 has no country and index 2 has an invalid one; the last
    // two are dropped.
    loc.country = i == 0 ? "de" : i == 1 ? "" : i == 2 ? "deu" : "NL";
    v.locations.push_back(loc);
  }
  v.live = ServerPlace{"fr", 2};
  // A place whose country is invalid is dropped whole, unlike the place state below, where just
  // the bad field is emptied.
  v.trying = ServerPlace{"f1", 1};
  v.place = PlaceState{"elsewhere", std::string(70, 'p'), "de", "xxx"};
  s.servers = v;
  for (int i = 0; i < 7; ++i) {
    NoticeCard c;
    c.id = std::string(41, 'i');
    s.notices.push_back(c);
  }
  s.node = std::string(65, 'n');
  Status r = Redact(s);
  // The list is cut before it is filtered. The other way round, 68 usable locations would remain
  // and the cut would leave 64.
  ASSERT_EQ(r.servers->locations.size(), 62u);  // the first 64, less two without a country
  EXPECT_EQ(r.servers->locations[0].country, "DE");
  EXPECT_EQ(r.servers->locations[1].id, "loc3");
  EXPECT_EQ(r.servers->live, (ServerPlace{"FR", 2}));
  EXPECT_FALSE(r.servers->trying);
  EXPECT_EQ(r.servers->place->state, "");
  EXPECT_EQ(r.servers->place->placeId, std::string(64, 'p') + "…");
  EXPECT_EQ(r.servers->place->placeCountry, "DE");
  EXPECT_EQ(r.servers->place->liveCountry, "");
  ASSERT_EQ(r.notices.size(), 5u);
  EXPECT_EQ(r.notices[0].id, std::string(40, 'i') + "…");
  EXPECT_EQ(r.node, std::string(64, 'n') + "…");
  // The emptied state and live country vanish from the JSON instead of appearing as empty strings.
  auto enc = base::json::Marshal(r.servers->place);
  ASSERT_THAT(enc, base::testing::IsOk());
  EXPECT_EQ(*enc, R"({"placeId":")" + std::string(64, 'p') + "…" + R"(","placeCountry":"DE"})");
}

// Clipping what was clipped changes nothing, whatever the texts hold.
TEST(Messages, RedactIsIdempotent) {
  // The fixed seed gives the same sequence on each run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(41);
  // Bytes are drawn one at a time, so the multi-byte characters, the ellipsis among them, mostly
  // turn up broken.
  const std::string alphabet = "Ab9+/=-_ .:\xD0\xB6\xE2\x80\xA6<\n";
  auto text = [&](size_t max) {
    std::string s;
    size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) {
      // Long runs of one class, so that secrets and cuts both come up.
      char c = alphabet[rng() % alphabet.size()];
      size_t rep = 1 + rng() % 40;
      s.append(std::min(rep, n - i), c);
      // Together with the loop's own increment this moves on by rep, and the min above keeps the
      // length at exactly n. With n 10, i 8 and rep 5, two bytes are added and the loop ends.
      i += rep - 1;
    }
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Status s;
    // The maximum lengths lie above the cutting limits, so both cut and uncut texts occur.
    s.lastError = text(400);
    s.node = text(80);
    s.clientId = text(80);
    CarryStatus carry;
    carry.state = text(20);
    carry.why = text(60);
    CarryFull full;
    full.exact64k.why = text(150);
    carry.full = full;
    s.carry = carry;
    AcceptanceStatus a;
    a.acceptance = text(320);
    a.error = text(320);
    a.why["egressV6"] = text(150);
    // A random key beside a real check name exercises both dropping and keeping entries.
    a.why[text(10)] = text(10);
    a.checks["dnsTunnel"] = text(20);
    s.acceptance = a;
    ServersStatus v;
    for (int i = 0; i < int(rng() % 70); ++i) v.locations.push_back({text(70), text(3), i, true});
    v.selected = text(70);
    v.place = PlaceState{text(12), text(70), text(3), text(3)};
    v.live = ServerPlace{text(3), 1};
    s.servers = v;
    for (int i = 0; i < int(rng() % 8); ++i) {
      NoticeCard c;
      c.id = text(50);
      c.bodyEn = text(1300);
      s.notices.push_back(c);
    }
    Status once = Redact(s);
    // The first result may hold cut texts three bytes over their limit, and placeholders; both
    // must survive a second pass unchanged.
    EXPECT_EQ(Redact(once), once) << "round " << round;
  }
}

TEST(Messages, FirstNotice) {
  NoticeCard a, b, c;
  a.key = "a";
  a.dismissible = true;
  b.key = "b";
  b.dismissible = false;
  c.key = "c";
  c.dismissible = true;
  // The second argument lists the dismissed keys. Notice a is skipped for being in it; b is in it
  // too but is returned all the same.
  EXPECT_EQ(FirstNotice({a, b, c}, {"a", "b"})->key, "b");  // b cannot be dismissed
  EXPECT_EQ(FirstNotice({a, c}, {"x"})->key, "a");
  // With all notices dismissed the result is empty.
  EXPECT_FALSE(FirstNotice({a, c}, {"a", "c"}));
}

}  // namespace proto_test
