/*
 * Exercises document verification, strict decoding, the spec rules, the request body and the
 * session. The document tests start from JSON fragments that together form one passing document,
 * change a single thing and sign the result, so that the rule under test gives the answer. The
 * session tests skip signing and drive a hand-set clock and active reference, and the last one
 * holds a real lock on a second thread to show that checks do not wait for it.
 */
#include "internal/carryaccept/carryaccept.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/encoding.h"

namespace numir::carryaccept {
namespace carryaccept_test {

using base::Duration;
using base::Time;
using std::chrono::seconds;

// The same instant as docParts::issued, so a document checked at this time is at the first moment
// of its window.
const Time kIssued = Time::Date(2026, 3, 1, 12, 0, 0);
const std::string kDigest = "sha256:" + std::string(64, 'a');
// Must agree with the default docParts::tunnel, or every case would end in a mismatch.
const TunnelRef kRef{7, 9, kDigest};

struct keyed {
  signing::Signer signer;
  signing::TrustStore store;
};

// The store lists this signer's own public entry as active, so what it signs gets past the
// signature check.
keyed Key() {
  auto s = signing::Signer::New("accept-test", base::AsBytes(std::string_view(std::string(32, '\x11'))));
  EXPECT_TRUE(s);
  signing::TrustStore ts;
  ts.SchemaVersion = 1;
  ts.Kind = "numir.trust";
  ts.Keys = {s->PublicEntry(signing::StatusActive, "")};
  return {*s, ts};
}

// extra is pasted in before the closing brace and therefore has to begin with a comma.
std::string Endp(std::string_view url, std::string_view kind, std::string_view extra = "") {
  return std::string("{\"url\":\"") + std::string(url) + "\",\"kind\":\"" + std::string(kind) + "\"" +
         std::string(extra) + "}";
}

// Builds a spec that ValidateSpec accepts. The digests come from the code under test, and
// "disabled" is left out to rely on its default of false.
std::string SpecJSON(int64_t recheck = 60000) {
  const std::string exact = ",\"contentType\":\"application/octet-stream\"";
  return "{\"version\":1,\"status\":\"DEPLOYED\",\"smallHttps\":" + Endp("https://probe.example.net/v1/small", "small") +
         ",\"body64KiB\":" +
         Endp("https://probe.example.net/v1/bytes/65536", "exact_bytes",
              ",\"bytes\":65536,\"sha256\":\"" + Body64KiBDigest() + "\"" + exact) +
         ",\"body1MiB\":" +
         Endp("https://probe.example.net/v1/bytes/1048576", "exact_bytes",
              ",\"bytes\":1048576,\"sha256\":\"" + Body1MiBDigest() + "\"" + exact) +
         ",\"dnsName\":\"check.example.net\",\"egressV4\":" + Endp("https://v4.example.net/v1/egress", "trace") +
         ",\"egressV6\":" + Endp("https://v6.example.net/v1/egress", "trace") +
         ",\"egressRegistry\":\"egressreg:0123456789abcdef\",\"dnsLeak\":{\"zone\":\"leak.example.net\",\"verdict\":" +
         Endp("https://leak.example.net/v1/leak", "json") +
         "},\"dnsRegistry\":\"dnsreg:0123456789abcdef\",\"recheckAfterMs\":" + std::to_string(recheck) + "}";
}

// The pieces of a valid document as raw JSON text. Text is used and not a Document, because cases
// such as a repeated or misspelt key cannot be expressed in the struct.
struct docParts {
  std::string issued = "2026-03-01T12:00:00Z";
  std::string notBefore = "2026-03-01T12:00:00Z";
  // Ten minutes after notBefore, the longest window allowed, so one more second makes it invalid.
  std::string expires = "2026-03-01T12:10:00Z";
  std::string nonceKey = "nonce";
  std::string extra;  // spliced in before "spec"
  // Raw JSON, so a case can put an array where the object belongs.
  std::string tunnel = "{\"generation\":7,\"revision\":9,\"digest\":\"" + kDigest + "\"}";
  std::string spec = SpecJSON();
};

// p.extra goes between two members and has to end with a comma when it is not empty.
std::string DocJSON(const docParts& p) {
  return "{\"kind\":\"numir.fullcarry.acceptance\",\"schemaVersion\":1,\"clientId\":\"dev-1\",\"" + p.nonceKey +
         "\":\"n-1\",\"issuedAt\":\"" + p.issued + "\",\"notBefore\":\"" + p.notBefore + "\",\"expiresAt\":\"" +
         p.expires + "\",\"tunnelDocument\":" + p.tunnel + "," + p.extra + "\"spec\":" + p.spec + "}";
}

// Signs the text after it was edited, with the same time that Verify gets, so a refusal comes from
// the document's content and not from a stale signature.
Outcome VerifyDoc(const std::string& doc, Time now = kIssued, const TunnelRef& active = kRef) {
  keyed k = Key();
  auto sig = k.signer.Sign(doc, now);
  EXPECT_TRUE(sig);
  return Verify(doc, *sig, &k.store, "dev-1", "n-1", active, now).second;
}

TEST(CarryAcceptVerify, DocumentsAsTheyAreWritten) {
  const Outcome ok{};
  const Outcome invalid = OutcomeOf("acceptance_invalid");
  const Outcome window = OutcomeOf("acceptance_window");
  const Outcome mismatch = OutcomeOf("acceptance_mismatch");
  struct tc {
    const char* name;
    std::function<void(docParts&)> edit;
    Outcome want;
    Time now = kIssued;
    TunnelRef active = kRef;
  };
  // Where two rules could fail at once the case moves the clock: "notBefore after issuedAt" is
  // checked five seconds later, when both stamps have passed, so only their order is wrong.
  const std::vector<tc> cases = {
      {"as issued", [](docParts&) {}, ok},
      {"now equal to expiresAt", [](docParts&) {}, window, kIssued.Add(Duration(seconds(600)))},
      {"one second before expiry", [](docParts&) {}, ok, kIssued.Add(Duration(seconds(599)))},
      {"601-second window", [](docParts& p) { p.expires = "2026-03-01T12:10:01Z"; }, window},
      {"notBefore after issuedAt", [](docParts& p) { p.notBefore = "2026-03-01T12:00:01Z"; }, window,
       kIssued.Add(Duration(seconds(5)))},
      {"not yet valid", [](docParts&) {}, window, kIssued.Add(Duration(seconds(-1)))},
      {"zero offset in digits", [](docParts& p) { p.expires = "2026-03-01T12:10:00+00:00"; }, invalid},
      {"nonce twice", [](docParts& p) { p.extra = "\"nonce\":\"n-1\","; }, invalid},
      {"Nonce capitalised", [](docParts& p) { p.nonceKey = "Nonce"; }, invalid},
      {"unknown member", [](docParts& p) { p.extra = "\"note\":1,"; }, invalid},
      {"unknown member in spec",
       [](docParts& p) { p.spec.insert(1, "\"extra\":true,"); }, invalid},
      {"tunnelDocument as array", [](docParts& p) { p.tunnel = "[7,9]"; }, invalid},
      {"recheck 59999", [](docParts& p) { p.spec = SpecJSON(59999); }, invalid},
      {"other tunnel document", [](docParts& p) { p.tunnel = "{\"generation\":8,\"revision\":9,\"digest\":\"" + kDigest + "\"}"; },
       mismatch},
      {"capital digest in body64KiB",
       [](docParts& p) {
         // The hex has the same value but another spelling, which shows that digests are compared
         // as text. The cast is needed because toupper is undefined for negative char values.
         std::string up = Body64KiBDigest();
         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p.spec.replace(p.spec.find(Body64KiBDigest()), up.size(), up);
       },
       invalid},
      {"no active reference", [](docParts&) {}, mismatch, kIssued, TunnelRef{}},
  };
  for (const auto& c : cases) {
    // Fresh parts for each case, so one edit cannot leak into the next.
    docParts p;
    c.edit(p);
    EXPECT_EQ(VerifyDoc(DocJSON(p), c.now, c.active), c.want) << c.name;
  }
}

TEST(CarryAcceptVerify, RefusesWhatTheSignatureOrRequestDoesNotVouchFor) {
  keyed k = Key();
  const std::string doc = DocJSON({});
  auto sig = k.signer.Sign(doc, kIssued);
  ASSERT_TRUE(sig);
  // The unchanged document has to pass first; otherwise the refusals below would prove nothing.
  auto [d, o] = Verify(doc, *sig, &k.store, "dev-1", "n-1", kRef, kIssued);
  ASSERT_TRUE(o.OK());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TunnelDocument, kRef);
  EXPECT_EQ(d->Spec.RecheckAfterMs, 60000);
  EXPECT_EQ(d->Spec.DNSLeak->Verdict->Kind, "json");

  std::string tampered = doc;
  // The client id asked for below is changed to match, so identity would pass and only the
  // signature over the old bytes can refuse it.
  tampered.replace(tampered.find("dev-1"), 5, "dev-2");
  EXPECT_EQ(Verify(tampered, *sig, &k.store, "dev-2", "n-1", kRef, kIssued).second, OutcomeOf("acceptance_invalid"));
  EXPECT_EQ(Verify(doc, *sig, nullptr, "dev-1", "n-1", kRef, kIssued).second, OutcomeOf("acceptance_invalid"));
  EXPECT_EQ(Verify("", *sig, &k.store, "dev-1", "n-1", kRef, kIssued).second, OutcomeOf("acceptance_invalid"));
  EXPECT_EQ(Verify(doc, *sig, &k.store, "dev-9", "n-1", kRef, kIssued).second, OutcomeOf("acceptance_mismatch"));
  EXPECT_EQ(Verify(doc, *sig, &k.store, "dev-1", "n-2", kRef, kIssued).second, OutcomeOf("acceptance_mismatch"));

  // The size cap counts the document's bytes, trailing white space included.
  std::string at_cap = doc + std::string(kMaxDocument - doc.size(), ' ');
  // The padded text is signed anew and the scan allows white space at the end, so size is the only
  // thing that differs between these two checks.
  EXPECT_TRUE(VerifyDoc(at_cap).OK());
  EXPECT_EQ(VerifyDoc(at_cap + " "), OutcomeOf("acceptance_invalid"));
}

TEST(CarryAcceptVerify, EachStrictDecodingFaultHasItsWord) {
  const std::string good = DocJSON({});
  // The base text must decode, so that each edit below is the sole cause of its fault.
  ASSERT_TRUE(decodeStrict(good));
  // n counts arrays only. Inside the outer object, nest(63) makes 64 levels and nest(64) makes 65.
  const auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Replaces the first occurrence only, so the issuedAt stamp is the one hit when several are
  // alike. The searched text has to be present, since replace throws on a position of npos.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string d = good;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  struct Case {
    std::string name, in, want;
  };
  // The word also shows which stage refused. 64 levels get through the token scan and fail only
  // because "spec" may not be an array, while 65 levels fail in the scan itself. Likewise, one key
  // in two objects is no duplicate and is refused later as unknown.
  const std::vector<Case> cases = {
      {"64 levels", "{\"spec\":" + nest(63) + "}", "carryaccept: JSON array where none belongs"},
      {"65 levels", "{\"spec\":" + nest(64) + "}", "carryaccept: JSON depth"},
      {"duplicate after unescaping", with("\"clientId\"", "\"nonce\":\"n-1\",\"n\\u006fnce\""),
       "carryaccept: duplicate JSON field"},
      {"duplicate inside spec", with("\"version\":1", "\"version\":1,\"version\":1"), "carryaccept: duplicate JSON field"},
      {"same key in two objects", "{\"spec\":{\"version\":1},\"tunnelDocument\":{\"version\":1}}",
       "carryaccept: unknown JSON field"},
      {"bad literal", "{\"kind\":tru}", "carryaccept: JSON"},
      {"bad number", "{\"schemaVersion\":01}", "carryaccept: JSON"},
      {"raw control character in text", "{\"kind\":\"a\tb\"}", "carryaccept: JSON"},
      {"missing colon", "{\"kind\" 1}", "carryaccept: JSON"},
      {"empty input", "", "carryaccept: JSON"},
      {"key not text", "{1:2}", "carryaccept: JSON key"},
      {"member after a comma missing", "{\"kind\":1,}", "carryaccept: JSON key"},
      {"object not closed", "{\"kind\":1", "carryaccept: JSON close"},
      {"members without a comma", "{\"kind\":1 \"nonce\":2}", "carryaccept: JSON close"},
      {"closed by the wrong delimiter", "{\"kind\":1]", "carryaccept: JSON close"},
      {"delimiter where a value belongs", "{\"kind\":}", "carryaccept: JSON delimiter"},
      {"element after a comma missing", "{\"spec\":[1,]}", "carryaccept: JSON delimiter"},
      {"a second value", good + " {}", "carryaccept: trailing JSON"},
      {"object for a stamp", with("\"2026-03-01T12:00:00Z\"", "{}"), "carryaccept: JSON object where none belongs"},
      {"object for text", with("\"dev-1\"", "{\"a\":1}"), "carryaccept: JSON object where none belongs"},
      {"array for a number", with("\"recheckAfterMs\":60000", "\"recheckAfterMs\":[60000]"),
       "carryaccept: JSON array where none belongs"},
      {"mis-cased key", with("\"clientId\"", "\"clientID\""), "carryaccept: unknown JSON field"},
      {"unknown key in an endpoint", with("\"kind\":\"small\"", "\"kind\":\"small\",\"port\":1"),
       "carryaccept: unknown JSON field"},
      {"text for a number", with("\"schemaVersion\":1", "\"schemaVersion\":\"1\""), "carryaccept: JSON shape"},
      {"fraction for an integer", with("\"schemaVersion\":1", "\"schemaVersion\":1.5"), "carryaccept: JSON shape"},
      {"negative revision", with("\"revision\":9", "\"revision\":-9"), "carryaccept: JSON shape"},
      {"malformed stamp", with("\"2026-03-01T12:10:00Z\"", "\"2026-03-01 12:10:00Z\""), "carryaccept: JSON shape"},
      {"top level not an object", "[]", "carryaccept: JSON array where none belongs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeStrict(c.in);
    // Asserted, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
  }
}

Endpoint Small(std::string url, std::string addr = "") {
  Endpoint e;
  e.URL = std::move(url);
  e.Kind = "small";
  e.Addr = std::move(addr);
  return e;
}

TEST(CarryAcceptSpec, EndpointRules) {
  struct tc {
    std::string url;
    std::string want;  // "" passes
  };
  // The expected word separates the stages: an empty port, as in "net:/", is a host fault, while
  // "0443", "0" and "65536" get as far as the port check.
  const std::vector<tc> cases = {
      {"https://probe.example.net/v1/small", ""},
      {"https://probe.example.net:443/v1/small", ""},
      {"https://probe.example.net:0443/v1/small", "carryaccept: endpoint port"},
      {"https://probe.example.net:0/v1/small", "carryaccept: endpoint port"},
      {"https://probe.example.net:65536/v1/small", "carryaccept: endpoint port"},
      {"https://probe.example.net:/v1/small", "carryaccept: endpoint host"},
      {"https://192.0.2.1/v1/small", "carryaccept: endpoint host"},
      {"https://[2001:db8::1]/v1/small", "carryaccept: endpoint host"},
      {"https://Probe.example.net/v1/small", "carryaccept: endpoint host"},
      {"https://probe.example.net/v1/small?x=1", "carryaccept: endpoint URL"},
      {"https://probe.example.net/v1/small?", "carryaccept: endpoint URL"},
      {"https://probe.example.net/v1/small#f", "carryaccept: endpoint URL"},
      {"https://probe.example.net/v1/small/", "carryaccept: endpoint URL"},
      {"https://probe.example.net/v1/%73mall", "carryaccept: endpoint URL"},
      {"https://u@probe.example.net/v1/small", "carryaccept: endpoint URL"},
      {"http://probe.example.net/v1/small", "carryaccept: endpoint URL"},
  };
  for (const auto& c : cases) {
    auto st = validEndpoint(Small(c.url), "/v1/small", "small");
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.url;
  }
  // The URL is valid here, so the refusal comes from the address field, which has to be empty in a
  // document.
  auto st = validEndpoint(Small("https://a.example/v1/small", "a:1"), "/v1/small", "small");
  EXPECT_EQ(st.error().message(), "carryaccept: endpoint");
}

TEST(CarryAcceptSpec, DNSNames) {
  // The longest label allowed; the 64-letter case goes one over.
  const std::string l63(63, 'a');
  // 4 labels of 63 and dots: 255 bytes; trimmed to 253 and 254.
  const std::string long_name = l63 + "." + l63 + "." + l63 + "." + l63;
  struct Case {
    std::string name;
    bool ok;
  };
  // At 253 bytes the labels are 63, 63, 63 and 61 long. At 254 the last is 62, still a valid
  // label, so only the total length can refuse it.
  const std::vector<Case> cases = {
      {"check.example.net", true},
      {"a", true},
      {"x-1.0a", true},
      {l63 + ".net", true},
      {std::string(64, 'a') + ".net", false},
      {long_name.substr(0, 253), true},
      {long_name.substr(0, 254), false},
      {"", false},
      {"check.example.net.", false},
      {".example.net", false},
      {"a..b", false},
      {"-a.net", false},
      {"a-.net", false},
      {"Check.example.net", false},
      {"under_score.net", false},
      {"192.0.2.1", false},
      {"2001:db8::1", false},
      {"::ffff:192.0.2.1", false},
      {"1.2.3.4.5", true},  // not an address literal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validDNSName(c.name), c.ok) << c.name;
  }
}

TEST(CarryAcceptSpec, LeakVerdictKindAndPredicates) {
  auto base = decodeStrict(DocJSON({}));
  ASSERT_TRUE(base);
  // A working copy, put back from base before each new fault so that no two faults overlap.
  Spec s = base->Spec;
  ASSERT_TRUE(ValidateSpec(s));
  // An empty kind is accepted for the leak verdict, as "json" is.
  s.DNSLeak->Verdict->Kind = "";
  EXPECT_TRUE(ValidateSpec(s));
  // The kind is still empty here, which shows that the ban on predicates holds for an unnamed kind
  // too.
  s.DNSLeak->Verdict->ContentType = "application/json";
  EXPECT_EQ(ValidateSpec(s).error().message(), "carryaccept: endpoint predicate");
  s = base->Spec;
  s.DNSLeak->Verdict->Kind = "trace";
  EXPECT_EQ(ValidateSpec(s).error().message(), "carryaccept: spec leak kind");
  s = base->Spec;
  // One byte short. The endpoint is well formed by itself, so the refusal comes from the
  // comparison with the fixed sizes.
  s.Body1MiB->Bytes = 1048575;
  EXPECT_EQ(ValidateSpec(s).error().message(), "carryaccept: spec exact bodies");
  s = base->Spec;
  s.Status = "PROPOSED";
  EXPECT_EQ(ValidateSpec(s).error().message(), "carryaccept: spec header");
  s = base->Spec;
  s.DNSName = "check.example.net.";
  EXPECT_EQ(ValidateSpec(s).error().message(), "carryaccept: spec names");
  // Computes the digest again from the body, so the cached value cannot drift from what ExactBody
  // returns.
  EXPECT_EQ(base::HexEncode(base::Sha256(std::string_view(ExactBody(65536)))), Body64KiBDigest());
}

TEST(CarryAcceptRequest, ReferenceNonceAndBody) {
  // The upper bound is inclusive; the next line goes one beyond it.
  EXPECT_TRUE((TunnelRef{kMaxRefNumber, 1, kDigest}).Validate());
  EXPECT_FALSE((TunnelRef{kMaxRefNumber + 1, 1, kDigest}).Validate());
  EXPECT_FALSE((TunnelRef{1, 0, kDigest}).Validate());
  EXPECT_FALSE((TunnelRef{1, 1, "sha256:" + std::string(64, 'A')}).Validate());
  EXPECT_TRUE(ValidNonce(std::string(256, 'n')));
  EXPECT_FALSE(ValidNonce(std::string(257, 'n')));
  EXPECT_FALSE(ValidNonce(""));
  EXPECT_FALSE(ValidNonce("a b"));
  EXPECT_FALSE(ValidNonce("a\tb"));
  // C2 85 is U+0085, a control character of two bytes. The literal is split because the hex escape
  // would otherwise take in the "b" that follows.
  EXPECT_FALSE(ValidNonce("a\xc2\x85" "b"));
  EXPECT_TRUE(ValidNonce("a\xff" "b"));

  auto body = RequestFields("dev-1", "n-1", "2.0.8", kRef);
  ASSERT_TRUE(body);
  // Compares the written text in full, which pins the order of the members as well as their
  // values.
  EXPECT_EQ(base::json::Write(*body),
            "{\"op\":\"numir.fullcarry.acceptance.request\",\"schemaVersion\":1,\"clientId\":\"dev-1\",\"nonce\":\"n-1\","
            "\"clientVersion\":\"2.0.8\",\"capabilities\":[\"fullcarry.v1\"],\"tunnelDocument\":{\"generation\":7,"
            "\"revision\":9,\"digest\":\"" + kDigest + "\"}}");
  // The client id and the reference are both wrong here, and the identity error wins because it is
  // tested first.
  EXPECT_EQ(RequestFields("", "n-1", "v", TunnelRef{}).error().message(), "carryaccept: request identity");
  EXPECT_EQ(RequestFields("d", "n 1", "v", kRef).error().message(), "carryaccept: request identity");
  EXPECT_EQ(RequestFields("d", "n", "v", TunnelRef{}).error().message(), "carryaccept: tunnel document reference");
  // ValidNonce lets bytes that are not UTF-8 through, but the request's JSON would carry
  // them as U+FFFD: another nonce than the challenge's, so the request is not built.
  for (std::string_view bad : {std::string_view("n\xff" "1"), std::string_view("n\xc3"), std::string_view("\xed\xa0\x80")}) {
    auto r = RequestFields("d", bad, "v", kRef);
    // The request is written out only when the assertion fails, to show what would have been sent.
    ASSERT_FALSE(r) << base::json::Write(*r);
    EXPECT_EQ(r.error().message(), "carryaccept: request identity");
  }
  // A complete two-byte character passes, so the rule is about valid encoding and not about ASCII.
  EXPECT_TRUE(RequestFields("d", "n-\xc3\xa9", "v", kRef));

  EXPECT_EQ(HTTPOutcome(401), (Outcome{"NOT_TESTED", "acceptance_refused"}));
  // 402 is not among the refusal codes, though its neighbours 401 and 403 are.
  EXPECT_EQ(HTTPOutcome(402), (Outcome{"NOT_TESTED", "acceptance_unavailable"}));
  EXPECT_EQ(HTTPOutcome(500), (Outcome{"NOT_TESTED", "acceptance_unavailable"}));
  EXPECT_EQ(OutcomeOf("acceptance_moved"), (Outcome{"INCONCLUSIVE", "acceptance_moved"}));
  EXPECT_EQ(OutcomeOf("whatever"), (Outcome{"NOT_TESTED", "acceptance_invalid"}));
}

// A session over a fake monotonic clock and a switchable active document.
struct sessionRig {
  Duration clock{};
  std::optional<TunnelRef> active = kRef;
  Document doc;
  // Fills only what NewSession reads: expiry, reference and recheck time. The remaining members
  // keep their defaults, as this document never goes through Verify.
  explicit sessionRig(int64_t recheck_ms = 60000, int64_t expires_in_s = 600) {
    doc.ExpiresAt = kIssued.Add(Duration(seconds(expires_in_s)));
    doc.TunnelDocument = kRef;
    doc.Spec.RecheckAfterMs = recheck_ms;
  }
  std::pair<std::shared_ptr<Session>, Outcome> Open() {
    // Both callbacks capture this, so the rig has to outlive the session. In return a test can
    // change clock or active and the session sees it at its next check.
    return NewSession(&doc, kIssued, clock, [this] { return clock; }, [this] { return active; });
  }
};

TEST(CarryAcceptSession, OpeningNeedsTheRequiredTime) {
  // A recheck of 60 s needs 300 s in all, so 299 is one second short and 300 on the next line is
  // just enough.
  EXPECT_EQ(sessionRig(60000, 299).Open().second, OutcomeOf("acceptance_window"));
  EXPECT_TRUE(sessionRig(60000, 300).Open().first);
  // 360001 ms plus 240000 ms is 600001 ms, one millisecond more than the 600 s left.
  EXPECT_EQ(sessionRig(360001, 600).Open().second, OutcomeOf("acceptance_window"));
  // Adding to this value would overflow, so it has to be taken as the longest duration and
  // refused, not wrapped to a small one.
  EXPECT_EQ(sessionRig(std::numeric_limits<int64_t>::max(), 600).Open().second, OutcomeOf("acceptance_window"));
  Spec two_minutes;
  two_minutes.RecheckAfterMs = 120000;
  EXPECT_EQ(Required(two_minutes), Duration(seconds(360)));
  sessionRig r;
  EXPECT_EQ(NewSession(nullptr, kIssued, {}, [] { return Duration{}; }, [] { return std::optional<TunnelRef>(); }).second,
            OutcomeOf("acceptance_invalid"));
  // A null clock is refused when the session is opened, so Begin and Guard can call it without a
  // test.
  EXPECT_EQ(NewSession(&r.doc, kIssued, {}, nullptr, [] { return std::optional<TunnelRef>(); }).second,
            OutcomeOf("acceptance_invalid"));
}

TEST(CarryAcceptSession, BeginGuardAndDrop) {
  sessionRig r(60000, 600);
  // Starts away from zero, so the deadline has to come from the clock's reading and not from the
  // remaining time alone.
  r.clock = Duration(seconds(1000));
  auto [s, o] = r.Open();
  ASSERT_TRUE(s);
  // deadline 1600 s, required 300 s: Begin holds up to 1300 s exactly.
  r.clock = Duration(seconds(1300));
  EXPECT_TRUE(s->Begin().OK());
  // One tick later less than the required time is left.
  r.clock = r.clock + Duration(1);
  EXPECT_EQ(s->Begin(), OutcomeOf("acceptance_window"));
  // Too late to start but not to go on: Guard looks at the deadline itself, not at the required
  // time.
  EXPECT_EQ(s->Guard(), "");
  r.active.reset();
  // The time is too short as well, but the reference is compared first, so the mismatch is
  // reported.
  EXPECT_EQ(s->Begin(), OutcomeOf("acceptance_mismatch"));
  EXPECT_EQ(s->Guard(), "document");
  r.active = kRef;
  r.clock = Duration(seconds(1600));
  // Guard gives the current cause even though the document is back, while Voided below keeps the
  // earlier one.
  EXPECT_EQ(s->Guard(), "deadline");
  EXPECT_EQ(s->Voided(), "acceptance_moved");  // the first reason stays
  EXPECT_EQ(s->Spec().RecheckAfterMs, 60000);
  s->Drop();
  EXPECT_EQ(s->Begin(), OutcomeOf("acceptance_invalid"));
  // After the drop Guard still stops a run, and the reason recorded before survives.
  EXPECT_EQ(s->Guard(), "deadline");
  EXPECT_EQ(s->Voided(), "acceptance_moved");
  EXPECT_EQ(s->Spec(), Spec{});
}

TEST(CarryAcceptSession, DeadlineFirstRecordsExpiry) {
  sessionRig r;
  auto [s, o] = r.Open();
  ASSERT_TRUE(s);
  // Exactly the deadline, since the clock began at zero with 600 s left. The end is exclusive, so
  // this already counts as expired.
  r.clock = Duration(seconds(600));
  EXPECT_EQ(s->Guard(), "deadline");
  EXPECT_EQ(s->Voided(), "acceptance_expired");
}

// The owner's lock held by a slow configuration sync: the session's checks answer from the
// last reading at once, and see the sync's change as soon as the lock is free.
TEST(CarryAcceptSession, GuardDuringASlowSync) {
  std::mutex state;
  std::optional<TunnelRef> stored = kRef;  // guarded by state
  // Counts real readings, so the test can tell a fresh answer from a remembered one. Only this
  // thread changes it.
  int reads = 0;
  Session::ActiveRef active = SnapshotUnder(state, kRef, [&] {
    ++reads;
    return stored;
  });
  Document doc;
  doc.ExpiresAt = kIssued.Add(Duration(seconds(600)));
  doc.TunnelDocument = kRef;
  doc.Spec.RecheckAfterMs = 60000;
  Duration clock{};
  // NewSession does not consult the active document, so the first reading is made by Begin.
  auto [s, o] = NewSession(&doc, kIssued, clock, [&] { return clock; }, active);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Begin().OK());
  EXPECT_EQ(reads, 1);

  // locked reports that the thread holds the mutex, and release lets it go. With both, the order
  // is fixed without sleeping.
  std::promise<void> locked, release;
  std::thread sync([&] {
    std::lock_guard<std::mutex> g(state);
    stored = TunnelRef{kRef.Generation, kRef.Revision + 1, kRef.Digest};  // promoted mid-sync
    // Signalled after the change and with the lock still held, so the checks below are sure to
    // find it busy.
    locked.set_value();
    release.get_future().wait();
  });
  // Without this wait Guard might run before the thread has the lock and would then make a real
  // reading.
  locked.get_future().wait();
  EXPECT_EQ(s->Guard(), "");  // the last reading, without waiting for the sync
  EXPECT_TRUE(s->Begin().OK());
  // Still one: neither check could get the lock, so the read function was not run.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(s->Voided(), "");
  release.set_value();
  // The join ensures that the mutex is free again. Without it the next attempt could fail and the
  // old reference would answer once more.
  sync.join();
  // The changed revision is seen at the first check that can take the lock.
  EXPECT_EQ(s->Guard(), "document");
  EXPECT_EQ(s->Voided(), "acceptance_moved");
  EXPECT_EQ(reads, 2);

  // A reader that can never read answers the first reading; none is no document.
  EXPECT_EQ(Snapshot(kRef, nullptr)(), kRef);
  // The outer optional is empty each time, meaning no reading was possible, so the first value,
  // here no document, goes on answering.
  EXPECT_EQ(Snapshot(std::nullopt, [] { return std::optional<std::optional<TunnelRef>>(); })(), std::nullopt);
}

}  // namespace
}  // namespace numir::carryaccept
