#include "internal/signing/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"

namespace numir::signing {
namespace signing_test {

using base::testing::Testdata;

std::string ReadFixture(const std::string& name) { return base::testing::ReadTestdata(name); }

base::Time Ts(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time{};
}

std::string Unhex(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b) << hex;
  return b ? std::string(b->begin(), b->end()) : "";
}

std::string Seed(const std::string& key_id) {
  auto seeds = base::json::Decode<std::map<std::string, std::string>>(ReadFixture("seeds.json"));
  EXPECT_TRUE(seeds);
  return Unhex(seeds->at(key_id));
}

Signer FixtureSigner(const std::string& key_id) {
  auto s = Signer::New(key_id, base::AsBytes(Seed(key_id)));
  EXPECT_TRUE(s);
  return *s;
}

// The base64 public key of a fixture signer, for stores written inline.
std::string Pub(const std::string& key_id) { return FixtureSigner(key_id).PublicEntry(StatusActive, "").PublicKey; }

std::string Entry(const std::string& id, const std::string& status, const std::string& extra = "",
                  const std::string& pub = "") {
  return base::Sprintf(R"({"keyId":%q,"alg":"ed25519","publicKey":%q,"status":%q%s})", id,
                       pub.empty() ? Pub("k-active") : pub, status, extra);
}

std::string Store(const std::vector<std::string>& entries, const std::string& head = "") {
  std::string keys;
  for (const auto& e : entries) keys += (keys.empty() ? "" : ",") + e;
  return base::Sprintf(R"({"schemaVersion":1,"kind":"numir.truststore","updatedAt":"2026-01-01T00:00:00Z"%s,"keys":[%s]})",
                       head, keys);
}

TrustStore MustStore(const std::string& text) {
  auto ts = ParseTrustStore(text);
  EXPECT_TRUE(ts) << ts.error().message();
  return ts ? *ts : TrustStore{};
}

TEST(ParseTrustStore, ReadsTheRotationFixture) {
  TrustStore ts = MustStore(ReadFixture("store.json"));
  EXPECT_EQ(ts.Version, 7u);
  ASSERT_EQ(ts.Keys.size(), 4u);
  EXPECT_EQ(ts.ActiveKeyID(), "k-active");
  auto [next, found] = ts.Entry("k-next");
  ASSERT_TRUE(found);
  EXPECT_EQ(next.Comment, "rotation successor");  // matched without regard to case
  EXPECT_EQ(next.Status, StatusNext);
  ASSERT_TRUE(next.NotAfter);
  EXPECT_EQ((*next.NotAfter).FormatRFC3339(), "2027-01-01T00:00:00Z");
  EXPECT_FALSE(ts.Entry("nope").second);
}

TEST(ParseTrustStore, RefusalsInOrder) {
  const std::string a = Entry("a", "active");
  const std::string n = Entry("n", "next", "", Pub("k-next"));
  const std::string overlap_a = Entry("a", "active", R"(,"notBefore":"2026-01-01T00:00:00Z")");
  struct Case {
    std::string name, text;
    base::Error sentinel;
    std::string want;  // full text; a trailing "*" matches any rest
  } cases[] = {
      {"not json", "{", ErrMalformedTrustStore, "signing: malformed trust store: unexpected end of JSON input"},
      {"kind", R"({"schemaVersion":1,"kind":"numir.signature","keys":[]})", ErrMalformedTrustStore,
       R"(signing: malformed trust store: kind="numir.signature")"},
      {"schema", R"({"schemaVersion":2,"kind":"numir.truststore","keys":[]})", ErrUnknownSchema,
       "signing: unknown signature schema version: schemaVersion=2"},
      {"no keys", Store({}), ErrNoUsableKey, "signing: trust store contains no usable key"},
      {"empty key id", Store({a, Entry("", "next")}), ErrMalformedTrustStore,
       "signing: malformed trust store: entry with empty keyId"},
      {"duplicate", Store({a, n, Entry("a", "next")}), ErrMalformedTrustStore,
       R"(signing: malformed trust store: duplicate keyId "a")"},
      {"status", Store({a, Entry("x", "Active")}), ErrMalformedTrustStore,
       R"(signing: malformed trust store: key x: status="Active")"},
      {"window", Store({a, Entry("x", "next", R"(,"notBefore":"2026-01-02T00:00:00Z","notAfter":"2026-01-02T00:00:00Z")")}),
       ErrMalformedTrustStore, "signing: malformed trust store: key x: notAfter is not after notBefore"},
      {"alg", Store({a, R"({"keyId":"x","alg":"rsa","publicKey":"","status":"next"})"}), ErrUnsupportedAlgorithm,
       R"(signing: unsupported algorithm: "rsa")"},
      {"base64", Store({a, Entry("x", "next", "", "!!!!")}), ErrMalformedTrustStore,
       "signing: malformed trust store: key x: illegal base64 data at input byte 0"},
      {"short revoked key", Store({a, n, Entry("r", "revoked", "", base::Base64Std.Encode(std::string(31, 'k')))}),
       ErrMalformedTrustStore, "signing: malformed trust store: key r: 31 bytes, want 32"},
      {"all revoked", Store({Entry("r1", "revoked"), Entry("r2", "revoked")}), ErrNoUsableKey,
       "signing: trust store contains no usable key"},
      {"two active", Store({a, Entry("b", "active")}), ErrMalformedTrustStore,
       "signing: malformed trust store: 2 keys are active, want exactly 1"},
      {"none active", Store({n, Entry("r", "retiring")}), ErrMalformedTrustStore,
       "signing: malformed trust store: 0 keys are active, want exactly 1"},
      {"one usable", Store({a, Entry("r", "revoked")}), ErrMalformedTrustStore,
       "signing: malformed trust store: only 1 usable key; a bundle must keep at least two (active plus next or "
       "retiring) so that revoking one does not strand the fleet"},
      {"short overlap", Store({overlap_a, Entry("r", "retiring", R"(,"notAfter":"2026-01-07T23:59:00Z")")}),
       ErrMalformedTrustStore,
       "signing: malformed trust store: overlap between active a and retiring r is 167h0m0s, minimum is 168h0m0s"},
      {"last retiring decides", Store({overlap_a, Entry("r1", "retiring", R"(,"notAfter":"2026-02-01T00:00:00Z")"),
                                      Entry("r2", "retiring", R"(,"notAfter":"2026-01-02T00:00:00Z")")}),
       ErrMalformedTrustStore,
       "signing: malformed trust store: overlap between active a and retiring r2 is 24h0m0s, minimum is 168h0m0s"},
      {"retiring after active", Store({overlap_a, Entry("r", "retiring", R"(,"notAfter":"2025-12-31T00:00:00Z")")}),
       ErrMalformedTrustStore,
       "signing: malformed trust store: overlap between active a and retiring r is -24h0m0s, minimum is 168h0m0s"},
  };
  for (const auto& c : cases) {
    auto ts = ParseTrustStore(c.text);
    ASSERT_FALSE(ts) << c.name;
    EXPECT_TRUE(base::Is(ts.error(), c.sentinel)) << c.name << ": " << ts.error().message();
    EXPECT_EQ(ts.error().message(), c.want) << c.name;
  }
}

// Encodings under which a signature can be made without any private key.
const char* const kWeakKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};
// y >= p, and x = 0 written as negative.
const char* const kNonCanonicalKeys[] = {
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "0100000000000000000000000000000000000000000000000000000000000080",
};

// R = the identity, S = 0: valid under the identity for every payload, and under a point
// of order n for every payload whose challenge is a multiple of n.
const std::string kForgedSig = Unhex("01" + std::string(126, '0'));

std::string ForgedDocument(const std::string& key_id, std::string_view payload) {
  return base::Sprintf(R"({"schemaVersion":1,"kind":"numir.signature","alg":"ed25519","keyId":%q,"digest":%q,"sig":%q,"signedAt":"2026-01-01T00:00:00Z"})",
                       key_id, Digest(payload), base::Base64Std.Encode(kForgedSig));
}

TEST(ParseTrustStore, RefusesWeakAndNonCanonicalPublicKeys) {
  const std::string a = Entry("a", "active");
  const std::string n = Entry("n", "next", "", Pub("k-next"));
  struct Case {
    const char* hex;
    const char* detail;
  };
  std::vector<Case> cases;
  for (const char* h : kWeakKeys) cases.push_back({h, "crypto: ed25519 public key is a point of small order"});
  for (const char* h : kNonCanonicalKeys) cases.push_back({h, "crypto: ed25519 public key is not canonically encoded"});
  for (const auto& c : cases) {
    const std::string weak = base::Base64Std.Encode(Unhex(c.hex));
    // Refused whatever its status and wherever it stands, as any undecodable key is.
    for (const std::string& store : {Store({Entry("w", "active", "", weak), n}), Store({a, n, Entry("w", "next", "", weak)}),
                                     Store({a, n, Entry("w", "revoked", "", weak)})}) {
      auto ts = ParseTrustStore(store);
      ASSERT_FALSE(ts) << c.hex;
      EXPECT_TRUE(base::Is(ts.error(), ErrMalformedTrustStore)) << ts.error().message();
      EXPECT_EQ(ts.error().message(), std::string("signing: malformed trust store: key w: ") + c.detail);
    }
  }
}

TEST(Verify, ForgedSignatureUnderAWeakKeyIsRefused) {
  // A store assembled in memory, as a caller might, skips the parser's checks.
  auto store_with = [](const std::string& hex) {
    TrustStore ts;
    ts.SchemaVersion = 1;
    ts.Kind = std::string(kTrustStoreKind);
    PublicKeyEntry weak;
    weak.KeyID = "w";
    weak.Alg = std::string(kAlgEd25519);
    weak.PublicKey = base::Base64Std.Encode(Unhex(hex));
    weak.Status = StatusActive;
    ts.Keys = {weak, FixtureSigner("k-next").PublicEntry(StatusNext, "")};
    return ts;
  };
  const base::Time at = Ts("2026-06-01T00:00:00Z");
  int forgeable = 0;
  for (const char* hex : kWeakKeys) {
    // Find a payload the forged signature covers under this key, as an attacker would.
    std::string payload;
    for (int i = 0; i < 256 && payload.empty(); i++) {
      std::string p = "pay me " + std::to_string(i);
      if (base::Ed25519Verify(base::AsBytes(Unhex(hex)), base::AsBytes(p), base::AsBytes(kForgedSig))) payload = p;
    }
    if (payload.empty()) continue;  // OpenSSL refused this encoding itself
    forgeable++;
    TrustStore ts = store_with(hex);
    auto v = Verify(payload, ForgedDocument("w", payload), ts, at);
    ASSERT_FALSE(v) << hex << " " << payload;
    EXPECT_TRUE(base::Is(v.error(), ErrMalformedTrustStore)) << v.error().message();
    auto any = ts.VerifyAny(payload, kForgedSig, at);
    ASSERT_FALSE(any) << hex << " " << payload;
    EXPECT_EQ(any.error().message(), "signing: signature verification failed: none of the 1 usable keys signed this payload");
  }
  // The forgery is real for at least the identity and the 32 zero bytes.
  EXPECT_GE(forgeable, 2);
}

TEST(ParseTrustStore, LargeStoreWithALateDuplicate) {
  // Key ids that share long prefixes, so that comparing two of them is not cheap either.
  const int n = 5000;
  const std::string prefix(100, 'k');
  const std::string next_tail = R"(","alg":"ed25519","publicKey":")" + Pub("k-next") + R"(","status":"next"})";
  std::string keys = Entry(prefix + "0", "active");
  for (int i = 1; i < n; i++) keys += R"(,{"keyId":")" + prefix + std::to_string(i) + next_tail;
  const std::string good = Store({keys});
  const std::string dup = Store({keys, Entry(prefix + "0", "revoked")});

  auto ts = ParseTrustStore(good);
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_EQ(ts->Keys.size(), size_t(n));
  EXPECT_EQ(ts->ActiveKeyID(), prefix + "0");
  auto refused = ParseTrustStore(dup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "signing: malformed trust store: duplicate keyId \"" + prefix + "0\"");
}

TEST(ParseTrustStore, OverlapAndWindowsThatPass) {
  const std::string a = Entry("a", "active", R"(,"notBefore":"2026-01-01T00:00:00Z")");
  for (const std::string& store : {
           // exactly 168 hours
           Store({a, Entry("r", "retiring", R"(,"notAfter":"2026-01-08T00:00:00Z")")}),
           // the last retiring entry is the one checked
           Store({a, Entry("r1", "retiring", R"(,"notAfter":"2026-01-02T00:00:00Z")"),
                  Entry("r2", "retiring", R"(,"notAfter":"2026-02-01T00:00:00Z")")}),
           // no overlap rule without both instants
           Store({Entry("a", "active"), Entry("r", "retiring", R"(,"notAfter":"2026-01-02T00:00:00Z")")}),
           Store({a, Entry("r", "retiring")}),
           // unknown members are ignored, version and updatedAt are not judged
           Store({Entry("a", "active"), Entry("n", "next"), Entry("x", "revoked")}, R"(,"version":0,"extra":[1])"),
       }) {
    auto ts = ParseTrustStore(store);
    EXPECT_TRUE(ts) << store << ": " << ts.error().message();
  }
}

TEST(Lookup, WindowBoundsAreInclusive) {
  TrustStore ts = MustStore(ReadFixture("store.json"));
  struct Case {
    std::string key, at;
    base::Error sentinel;  // none for usable
    std::string want;
  } cases[] = {
      {"k-active", "2026-01-01T00:00:00Z", {}, ""},
      {"k-active", "2025-12-31T23:59:59.999999999Z", ErrKeyNotYetValid, "signing: key is not valid yet: k-active"},
      {"k-next", "2027-01-01T00:00:00Z", {}, ""},
      {"k-next", "2027-01-01T00:00:00.000000001Z", ErrKeyExpired,
       "signing: key validity window has passed: k-next (status next)"},
      {"k-next", "2027-01-01T01:00:00+01:00", {}, ""},  // the same instant in another zone
      {"k-retiring", "2026-01-09T00:00:00Z", ErrKeyExpired,
       "signing: key validity window has passed: k-retiring (status retiring)"},
      {"k-revoked", "2026-01-05T00:00:00Z", ErrKeyRevoked, "signing: key is revoked: k-revoked"},
      {"k-other", "2026-01-05T00:00:00Z", ErrUnknownKeyID, "signing: unknown key id: k-other"},
  };
  for (const auto& c : cases) {
    auto pk = ts.lookup(c.key, Ts(c.at));
    if (!c.sentinel) {
      EXPECT_TRUE(pk) << c.key << " at " << c.at << ": " << pk.error().message();
      continue;
    }
    ASSERT_FALSE(pk) << c.key << " at " << c.at;
    EXPECT_TRUE(base::Is(pk.error(), c.sentinel)) << pk.error().message();
    EXPECT_EQ(pk.error().message(), c.want);
  }
}

TEST(ParseSignature, RefusalsInOrder) {
  const std::string sig64 = base::Base64Std.Encode(std::string(64, 's'));
  auto doc = [&](std::string kind, int schema, std::string alg, std::string key, std::string digest,
                 std::string sig) {
    return base::Sprintf(R"({"schemaVersion":%d,"kind":%q,"alg":%q,"keyId":%q,"digest":%q,"sig":%q,"signedAt":"2026-01-01T00:00:00Z"})",
                         schema, kind, alg, key, digest, sig);
  };
  const std::string good_digest = Digest("x");
  struct Case {
    std::string name, text;
    base::Error sentinel;
    std::string want;
  } cases[] = {
      {"empty", "", ErrMalformedSignature, "signing: malformed signature document: empty file"},
      {"json", "[", ErrMalformedSignature, "signing: malformed signature document: unexpected end of JSON input"},
      {"kind", doc("numir.truststore", 1, "ed25519", "k", good_digest, sig64), ErrMalformedSignature,
       R"(signing: malformed signature document: kind="numir.truststore")"},
      {"schema", doc("numir.signature", 3, "rsa", "", "", ""), ErrUnknownSchema,
       "signing: unknown signature schema version: schemaVersion=3"},
      {"alg", doc("numir.signature", 1, "Ed25519", "", "", ""), ErrUnsupportedAlgorithm,
       R"(signing: unsupported algorithm: "Ed25519")"},
      {"key id", doc("numir.signature", 1, "ed25519", "", "", ""), ErrMalformedSignature,
       "signing: malformed signature document: empty keyId"},
      {"digest prefix", doc("numir.signature", 1, "ed25519", "k", "sha512:00", sig64), ErrMalformedSignature,
       R"(signing: malformed signature document: digest="sha512:00")"},
      {"odd hex", doc("numir.signature", 1, "ed25519", "k", "sha256:abc", sig64), ErrMalformedSignature,
       "signing: malformed signature document: digest is not hex"},
      {"non hex", doc("numir.signature", 1, "ed25519", "k", "sha256:zz", sig64), ErrMalformedSignature,
       "signing: malformed signature document: digest is not hex"},
      {"sig base64", doc("numir.signature", 1, "ed25519", "k", good_digest, "not base64!"), ErrMalformedSignature,
       "signing: malformed signature document: sig is not base64"},
      {"sig length", doc("numir.signature", 1, "ed25519", "k", good_digest, base::Base64Std.Encode(std::string(63, 's'))),
       ErrMalformedSignature, "signing: malformed signature document: sig is 63 bytes, want 64"},
  };
  for (const auto& c : cases) {
    auto s = ParseSignature(c.text);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(base::Is(s.error(), c.sentinel)) << c.name << ": " << s.error().message();
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // Upper-case hex, an empty hex rest and white space around the signature all parse.
  for (const std::string& digest : {std::string("sha256:ABCDEF"), std::string("sha256:")}) {
    auto s = ParseSignature(doc("numir.signature", 1, "ed25519", "k", digest, "\n " + sig64 + " \t"));
    EXPECT_TRUE(s) << digest << ": " << s.error().message();
  }
}

TEST(Verify, FixturesFromTheIndependentSigner) {
  TrustStore ts = MustStore(ReadFixture("store.json"));
  const std::string payload = ReadFixture("payload.bin");
  struct Case {
    std::string key, at;
    base::Error sentinel;
    std::string want;
  } cases[] = {
      {"k-active", "2026-01-05T00:00:00Z", {}, ""},
      {"k-next", "2026-01-05T00:00:00Z", {}, ""},
      {"k-retiring", "2026-01-05T00:00:00Z", {}, ""},
      {"k-retiring", "2026-02-10T00:00:00Z", ErrKeyExpired,
       "signing: key validity window has passed: k-retiring (status retiring)"},
      {"k-active", "2025-06-01T00:00:00Z", ErrKeyNotYetValid, "signing: key is not valid yet: k-active"},
      {"k-revoked", "2026-01-05T00:00:00Z", ErrKeyRevoked, "signing: key is revoked: k-revoked"},
  };
  for (const auto& c : cases) {
    auto v = Verify(payload, ReadFixture("payload." + c.key + ".sig"), ts, Ts(c.at));
    if (!c.sentinel) {
      ASSERT_TRUE(v) << c.key << ": " << v.error().message();
      EXPECT_EQ(v->KeyID, c.key);
      EXPECT_EQ((v->SignedAt).FormatRFC3339(), "2026-03-01T12:00:00Z");
      continue;
    }
    ASSERT_FALSE(v) << c.key << " at " << c.at;
    EXPECT_TRUE(base::Is(v.error(), c.sentinel)) << v.error().message();
    EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(Verify, RefusesWhatDoesNotMatch) {
  TrustStore ts = MustStore(ReadFixture("store.json"));
  const base::Time at = Ts("2026-01-05T00:00:00Z");
  const std::string payload = ReadFixture("payload.bin");
  const std::string doc = ReadFixture("payload.k-active.sig");
  const std::string digest = Digest(payload);

  auto empty = Verify("", "not even json", ts, at);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "signing: refusing to verify an empty payload");
  EXPECT_TRUE(base::Is(empty.error(), ErrEmptyPayload));

  auto tampered = Verify(payload + "!", doc, ts, at);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(base::Is(tampered.error(), ErrDigestMismatch));
  EXPECT_EQ(tampered.error().message(), "signing: digest does not match payload: payload=" + Digest(payload + "!") +
                                            " sig=" + digest);

  std::string upper = doc;
  std::string hex = digest.substr(7), upper_hex = hex;
  for (char& ch : upper_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(upper.find(hex), hex.size(), upper_hex);
  ASSERT_TRUE(ParseSignature(upper));
  auto v = Verify(payload, upper, ts, at);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrDigestMismatch));

  // The right digest, but the signature of another key under this key's name.
  std::string forged = ReadFixture("payload.k-next.sig");
  forged.replace(forged.find("\"k-next\""), 8, "\"k-active\"");
  auto f = Verify(payload, forged, ts, at);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrVerificationFailed));
  EXPECT_EQ(f.error().message(), "signing: signature verification failed: keyId=k-active");

  auto malformed = Verify(payload, "", ts, at);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(base::Is(malformed.error(), ErrMalformedSignature));
}

// secret:public:message:signature lines, hex; the signature field may carry the message after it.
struct Vector {
  std::string pub, msg, sig;
};
std::vector<Vector> Vectors(const std::string& file) {
  std::vector<Vector> out;
  std::istringstream in(ReadFixture(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t i; (i = line.find(':', start)) != std::string::npos; start = i + 1) f.push_back(line.substr(start, i - start));
    f.push_back(line.substr(start));
    out.push_back({Unhex(f[1]), Unhex(f[2]), Unhex(f[3].substr(0, 128))});
  }
  return out;
}

TEST(Verify, Ed25519Vectors) {
  const base::Time at = Ts("2026-01-05T00:00:00Z");
  for (const std::string file : {"rfc8032-7.1.txt", "ed25519-sign-input.txt"}) {
    auto vectors = Vectors(file);
    ASSERT_GE(vectors.size(), 4u) << file;
    for (size_t i = 0; i < vectors.size(); ++i) {
      const Vector& v = vectors[i];
      // The vector's key is the active one; a second usable key must be tried first and fail.
      TrustStore ts = MustStore(Store({Entry("other", "next", "", Pub("k-next")),
                                       Entry("vector", "active", "", base::Base64Std.Encode(v.pub))}));
      std::string doc = base::Sprintf(
          R"({"schemaVersion":1,"kind":"numir.signature","alg":"ed25519","keyId":"vector","digest":%q,"sig":%q,"signedAt":"2026-01-01T00:00:00Z"})",
          Digest(v.msg), base::Base64Std.Encode(v.sig));
      if (v.msg.empty()) {  // TEST 1 signs the empty message, which is never verified here
        EXPECT_TRUE(base::Is(Verify(v.msg, doc, ts, at).error(), ErrEmptyPayload));
        EXPECT_TRUE(base::Is(ts.VerifyAny(v.msg, v.sig, at).error(), ErrEmptyPayload));
        continue;
      }
      auto good = Verify(v.msg, doc, ts, at);
      EXPECT_TRUE(good) << file << " #" << i << ": " << good.error().message();
      auto any = ts.VerifyAny(v.msg, v.sig, at);
      EXPECT_TRUE(any) << file << " #" << i << ": " << any.error().message();
      std::string bad = v.sig;
      bad[i % bad.size()] ^= 0x01;
      EXPECT_TRUE(base::Is(ts.VerifyAny(v.msg, bad, at).error(), ErrVerificationFailed)) << file << " #" << i;
    }
  }
}

TEST(VerifyAny, CountsUsableKeys) {
  TrustStore three = MustStore(ReadFixture("store.json"));
  const base::Time early = Ts("2026-01-05T00:00:00Z");
  const std::string payload = ReadFixture("payload.bin");
  Signer next = FixtureSigner("k-next");
  auto raw = next.SignRaw(payload);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(three.VerifyAny(payload, *raw, early));
  EXPECT_TRUE(VerifyAny(&three, payload, *raw, early));

  struct Case {
    std::string name;
    const TrustStore* store;
    std::string payload, sig;
    base::Time at;
    base::Error sentinel;
    std::string want;
  } cases[] = {
      {"absent store", nullptr, "", "", early, ErrNoUsableKey,
       "signing: trust store contains no usable key: no trust store"},
      {"empty payload", &three, "", *raw, early, ErrEmptyPayload, "signing: refusing to verify an empty payload"},
      {"short signature", &three, payload, raw->substr(0, 63), early, ErrVerificationFailed,
       "signing: signature verification failed: none of the 3 usable keys signed this payload"},
      {"retiring expired", &three, payload, raw->substr(1) + "x", Ts("2026-02-10T00:00:00Z"), ErrVerificationFailed,
       "signing: signature verification failed: none of the 2 usable keys signed this payload"},
  };
  for (const auto& c : cases) {
    auto st = VerifyAny(c.store, c.payload, c.sig, c.at);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), c.sentinel)) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }

  TrustStore later = MustStore(Store({Entry("a", "active", R"(,"notBefore":"2026-01-01T00:00:00Z")"),
                                      Entry("n", "next", R"(,"notBefore":"2026-01-01T00:00:00Z")", Pub("k-next"))}));
  auto st = later.VerifyAny(payload, *raw, Ts("2025-12-31T23:00:00.5+01:00"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoUsableKey));
  EXPECT_EQ(st.error().message(),
            "signing: trust store contains no usable key: no key in the bundle is usable at 2025-12-31T22:00:00Z");
}

TEST(LabelledDigest, MatchesTheIndependentSigner) {
  const std::string label = "numir.fixture.label.v1";
  ASSERT_EQ(label.size(), 22u);
  std::string ld = LabelledDigest(label, R"({"schemaVersion":1,"kind":"numir.fixture"})");
  EXPECT_EQ(ld.size(), 55u);
  EXPECT_EQ(ld, ReadFixture("labelled.bin"));
  TrustStore ts = MustStore(ReadFixture("store.json"));
  auto v = Verify(ld, ReadFixture("labelled.k-active.sig"), ts, Ts("2026-06-01T00:00:00Z"));
  EXPECT_TRUE(v) << v.error().message();
}

TEST(Digest, Form) {
  EXPECT_EQ(Digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("abc").size(), 71u);
}

TEST(Signer, WritesWhatTheIndependentSignerWrites) {
  const std::string payload = ReadFixture("payload.bin");
  for (const std::string key : {"k-active", "k-next", "k-retiring"}) {
    auto doc = FixtureSigner(key).Sign(payload, Ts("2026-03-01T13:00:00+01:00"));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(*doc, ReadFixture("payload." + key + ".sig")) << key;
  }
  // The 64-byte private key form signs alike; a mismatched public half is refused.
  Signer s = FixtureSigner("k-active");
  PrivateKeyFile file = s.File(Ts("2026-01-01T02:00:00+02:00"));
  EXPECT_EQ(file.SchemaVersion, 1);
  EXPECT_EQ(file.Kind, "numir.signingkey");
  EXPECT_EQ(file.Alg, "ed25519");
  EXPECT_EQ((file.CreatedAt).FormatRFC3339(), "2026-01-01T00:00:00Z");
  auto priv = base::Base64Std.Decode(file.PrivateKey);
  ASSERT_TRUE(priv);
  ASSERT_EQ(priv->size(), 64u);
  EXPECT_EQ(base::Base64Std.Encode(std::span<const uint8_t>(*priv).subspan(32)), file.PublicKey);
  auto again = Signer::New("k-active", *priv);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->SignRaw("x"), *s.SignRaw("x"));
  (*priv)[40] ^= 1;
  EXPECT_FALSE(Signer::New("k-active", *priv));

  EXPECT_TRUE(base::Is(s.SignRaw("").error(), ErrEmptyPayload));
  EXPECT_TRUE(base::Is(s.Sign("", Ts("2026-01-01T00:00:00Z")).error(), ErrEmptyPayload));

  PublicKeyEntry e = s.PublicEntry(StatusNext, "spare");
  EXPECT_EQ(e.KeyID, "k-active");
  EXPECT_EQ(e.Alg, "ed25519");
  EXPECT_EQ(e.Status, StatusNext);
  EXPECT_EQ(e.PublicKey, file.PublicKey);
  EXPECT_FALSE(e.NotBefore || e.NotAfter);
  auto entry = base::json::Marshal(s.PublicEntry(StatusActive, ""));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, base::Sprintf(R"({"keyId":"k-active","alg":"ed25519","publicKey":%q,"status":"active"})",
                                  file.PublicKey));
}

TEST(Signer, CheckSignable) {
  TrustStore ts = MustStore(ReadFixture("store.json"));
  const base::Time at = Ts("2026-01-05T00:00:00Z");
  EXPECT_TRUE(FixtureSigner("k-active").CheckSignable(nullptr, at));
  EXPECT_TRUE(FixtureSigner("k-active").CheckSignable(&ts, at));
  struct Case {
    std::string key, at;
    base::Error sentinel;
    std::string want;
  } cases[] = {
      {"k-next", "2026-01-05T00:00:00Z", ErrKeyNotSignable,
       R"(signing: key status does not permit signing: k-next has status "next"; only "active" may sign)"},
      {"k-revoked", "2026-01-05T00:00:00Z", ErrKeyNotSignable,
       R"(signing: key status does not permit signing: k-revoked has status "revoked"; only "active" may sign)"},
      {"k-active", "2025-01-05T00:00:00Z", ErrKeyNotYetValid, "signing: key is not valid yet: k-active"},
  };
  for (const auto& c : cases) {
    auto st = FixtureSigner(c.key).CheckSignable(&ts, Ts(c.at));
    ASSERT_FALSE(st) << c.key;
    EXPECT_TRUE(base::Is(st.error(), c.sentinel));
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto stranger = Signer::New("k-stranger", base::AsBytes(Seed("k-active")));
  ASSERT_TRUE(stranger);
  auto st = stranger->CheckSignable(&ts, at);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnknownKeyID));
  EXPECT_EQ(st.error().message(), "signing: unknown key id: k-stranger is not in the trust bundle");
}

}  // namespace
}  // namespace numir::signing
