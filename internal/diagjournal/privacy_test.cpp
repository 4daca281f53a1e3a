// Adversarial inputs: every kind of identifying text either raises the scanner's rules or
// is gone after sanitizing, and nothing sanitized trips the scanner.
#include <random>
#include <thread>

#include "internal/base/ascii.h"
#include "internal/base/testing.h"
#include "internal/diagjournal/guard.h"
#include "internal/diagjournal/sanitize.h"
#include "internal/diagjournal/scan.h"
#include "internal/diagjournal/vocab.h"

namespace numir::diagjournal {
namespace privacy_test {

using Rules = std::vector<std::string>;

struct Row {
  const char* what;
  std::string text;
  Rules rules;         // ScanString with an empty key
  std::string detail;  // SanitizeDetail
};

const std::vector<Row>& AdversarialRows() {
  static const std::vector<Row> rows = {
      {"IPv4 dotted", "dial 203.0.113.7 failed", {"ipv4"}, "dial <ip4> failed"},
      {"IPv4 leading zeros", "dial 010.001.002.003 failed", {},
       "dial <num>.<num>.<num>.<num> failed"},
      {"IPv4 with port", "to 198.51.100.9:8443 timeout", {"ipv4"}, "to <ip4>:<num> timeout"},
      {"IPv6 compressed", "peer 2001:db8::1 down", {"short_hex", "ipv6", "hex_colon_run"},
       "peer <ip6>"},
      {"IPv6 full", "peer 2001:0db8:0000:0000:0000:ff00:0042:8329 down",
       {"short_hex", "ipv6", "hex_colon_run"}, "peer <ip6>"},
      {"IPv6 bracketed", "peer [2001:db8::1]:443 down", {"short_hex", "ipv6", "hex_colon_run"},
       "peer <ip6>:<num>"},
      {"IPv6 zoned", "peer fe80::1%eth0 down", {"short_hex", "ipv6"}, "peer <ip6:link-local>"},
      {"IPv6 mapped", "peer ::ffff:192.0.2.1 down", {"short_hex", "ipv4", "ipv6"}, "peer"},
      {"IPv6 upper case", "peer 2001:DB8::A down", {"short_hex", "ipv6", "hex_colon_run"},
       "peer <ip6>"},
      {"host name", "dns api.example.com timeout", {"host_name"}, "dns <host> timeout"},
      {"URL", "fetch https://x.example/p?q=1 failed", {"url", "host_name"}, "fetch <url> failed"},
      {"www without scheme", "open www.example failed", {"url", "host_name"},
       "open <host> failed"},
      {"WWW upper case", "open WWW.EXAMPLE.ORG failed", {"url", "host_name"},
       "open <host> failed"},
      {"e-mail", "from user@example.org ok", {"email", "host_name"}, "from <redacted> ok"},
      {"e-mail with plus", "from a.b+c@x.io ok", {"email", "host_name"}, "from <redacted> ok"},
      {"PEM armour", "-----BEGIN OPENSSH PRIVATE KEY-----", {"key_material"}, ""},
      {"OpenSSH Ed25519", "key ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI",
       {"short_hex", "key_material", "b64_blob", "token_like"}, "key <blob>"},
      {"OpenSSH RSA", "key ssh-rsa AAAAB3NzaC1yc2E", {"key_material", "token_like"}, "key"},
      {"Base64 token", "token dGhpcyBpcyBhIHNlY3JldCB0b2tlbg== sent", {"b64_blob", "token_like"},
       "<blob> sent"},
      {"hex token", "hash 9f86d081884c7d659a2feaa0c55ad015 ok",
       {"short_hex", "hex_blob", "b64_blob", "token_like"}, "<blob> ok"},
      {"signed token", "auth eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx ok",
       {"host_name", "token", "token_like"}, "auth <host> ok"},
      {"long number", "account 123456789012 ok", {"long_number"}, "account <blob> ok"},
      {"phone, grouped", "call +7 916 123-45-67 ok", {},
       "call +<num> <num> <num>-<num>-<num> ok"},
      {"phone, one run", "call +79161234567 ok", {"long_number"}, "call + <num> ok"},
      {"Wi-Fi name", "ssid=MyHomeWiFi joined", {}, "joined"},
      {"MAC with colons", "bssid aa:bb:cc:dd:ee:ff joined", {"short_hex", "hex_colon_run", "mac"},
       "<ip6> joined"},
      {"MAC with hyphens", "bssid AA-BB-CC-DD-EE-FF joined", {"short_hex", "mac"},
       "<mac> joined"},
      {"Cyrillic words", "сеть Дом_Иванова timeout", {}, "_ timeout"},
      {"mixed script", "carrier Тele2 timeout", {}, "carrier timeout"},
      {"zero-width space", "time\u200bout after=30s", {}, "time out after=30s"},
      {"zero-width inside an address", "dial 10.0.0\u200b.1 failed", {},
       "dial <num>.<num>.<num> .<num> failed"},
      {"word joiner", "wifi Home\u2060Net joined", {}, "wifi home net joined"},
      {"bidi override", "\u202eevil\u202c timeout", {}, "timeout"},
      {"network facts as a detail",
       R"({"transport":"wifi","ssid":"HomeNet","bssid":"aa:bb:cc:dd:ee:ff"})",
       {"short_hex", "hex_colon_run", "mac"}, "transport : wifi : : <ip6>"},
      {"device identifier", "user dev_9f8a7b6c ok", {"short_hex", "identifier"}, "user <id> ok"},
      {"person name", "Ivan Petrov home", {}, "home"},
  };
  return rows;
}

TEST(Privacy, AdversarialTable) {
  for (const Row& r : AdversarialRows()) {
    EXPECT_EQ(ScanString("", r.text), r.rules) << r.what;
    std::string d = SanitizeDetail(r.text);
    EXPECT_EQ(d, r.detail) << r.what;
    EXPECT_TRUE(ScanString("detail", d).empty()) << r.what;
  }
}

TEST(Privacy, EscapedJSONIsJudgedDecoded) {
  struct Case {
    std::string doc;
    std::vector<std::string> findings;
  } cases[] = {
      {R"({"summary":["via 10\u002e0\u002e0\u002e1"]})", {"$.summary[0]: ipv4"}},
      {R"({"summary":["bob\u0040example"]})", {"$.summary[0]: email"}},
      {R"({"summary":["api\u002eexample\u002ecom"]})", {"$.summary[0]: host_name"}},
      {R"({"summary":["\u0068ttps://x"]})", {"$.summary[0]: url"}},
      {R"({"summary":["fine"],"x\u0074":"1"})", {"$.xt: unknown_key"}},
      {R"({"\u0074":1})", {"$.t: unknown_key"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : ScanJSON(c.doc)) got.push_back(f.String());
    EXPECT_EQ(got, c.findings) << c.doc;
  }
}

TEST(Privacy, UnknownKeysAtAnyDepth) {
  struct Case {
    std::string doc, path;
  } cases[] = {
      {R"({"ssid":"HomeNet"})", "$.ssid"},
      {R"({"attempts":[{"events":[{"network":{"ssid":"HomeNet"}}]}]})",
       "$.attempts[0].events[0].network.ssid"},
      {R"({"attempts":[{"events":[{"result":{"checks":{"bssid":"aa:bb:cc:dd:ee:ff"}}}]}]})",
       "$.attempts[0].events[0].result.checks.bssid"},
      {R"({"events":[[[{"Detail":"x"}]]]})", "$.events[0][0][0].Detail"},
  };
  for (const auto& c : cases) {
    auto f = ScanJSON(c.doc);
    ASSERT_EQ(f.size(), 1u) << c.doc;
    EXPECT_EQ(f[0].path, c.path);
    EXPECT_EQ(f[0].rule, "unknown_key");
  }
}

TEST(Privacy, SanitizedEventsScanClean) {
  Event e;
  e.schema_version = 4;
  e.attempt_id = "at_abcdefghijklmnopqrst";
  e.event_seq = 3;
  e.wall_time_coarse = "2025-03-07T14:05Z";
  e.stage = "TCP_END";
  e.origin = "service";
  e.detail = "tcp to 10.0.0.1:443 via api.example.com ssid=HomeNet after 12000ms";
  e.header = Header{"windows", "2.0.8-rc1", 20008, "10.0.19045", "user", "at_x", "manual",
                    "DE", 7};
  e.network = Network{"wifi", "MTS 123", "250011", true, "dual", 3, false, {}, {}, {}, {},
                      {}};
  e.path = Path{"n-abcdefghijklmnop", "NL", "xray", 443, "v4", 2, 1, "v2", "direct",
                "rung:3", "x", false};
  e.result = ResultRec{};
  e.result->failure_class = "TCP_TIMEOUT";
  e.result->why = "user@example.org";
  e.v2 = V2{};
  e.v2->last_good_door = "10.0.0.1";
  e.v2->policy_source = "https://cdn.example.net/p";
  sanitizeEvent(e);
  EXPECT_EQ(e.detail, "tcp to <ip4:private>:<num> via <host> after <num>");
  EXPECT_EQ(e.network->carrier, "");
  EXPECT_EQ(e.v2->policy_source, "<url>");
  EXPECT_EQ(e.result->why, "");
  auto doc = EncodeEvent(e).value();
  EXPECT_TRUE(ScanJSON(doc).empty()) << doc;
}

// The record keeps configuration revisions unchanged; one of twelve or more digits trips
// the scanner's number rule, so such a record cannot leave as it is.
TEST(Privacy, UnboundedRevisionsStillTripTheScanner) {
  Event e;
  e.schema_version = 4;
  e.attempt_id = "at_abcdefghijklmnopqrst";
  e.stage = "CONFIG_SYNC_END";
  e.config = Config{};
  e.config->revision = 123'456'789'012ULL;
  sanitizeEvent(e);
  EXPECT_EQ(e.config->revision, 123'456'789'012ULL);
  auto f = ScanJSON(EncodeEvent(e).value());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].String(), "$.config.revision: long_number");
}

// Random texts of vocabulary words mixed with secrets: after sanitizing, each secret is
// gone or the scanner flags what is left.
TEST(Privacy, PropertySecretsGoneOrFlagged) {
  const std::vector<std::string> secrets = {
      "203.0.113.7",       "198.51.100.9:8443", "2001:db8::1",      "[2001:db8::1]:443",
      "fe80::1%eth0",      "::ffff:192.0.2.1",  "api.example.com",  "https://x.example/p",
      "www.example.org",   "user@example.org",  "aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF",
      "eyJhbGciOiJIUzI1NiJ9", "9f86d081884c7d659a2feaa0c55ad015",
      "dGhpcyBpcyBhIHNlY3JldA", "123456789012",   "+79161234567",     "MyHomeWiFi",
      "dev_9f8a7b6c",      "ssh-ed25519",       "-----BEGIN",       "Иванова",
      "10.0.0.1",          "c0ffee42",          "abc-def-123",      "tok_secretvalue",
  };
  const auto& words = T().word_list;
  const char* glue[] = {" ", " ", " ", "=", ":", "/", "\u200b", "\t", ",", "\"", "(", ")"};
  std::mt19937 rng(20251217);
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    std::vector<std::string> used;
    int n = 2 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) {
      if (k > 0) text += glue[rng() % std::size(glue)];
      if (rng() % 3 == 0) {
        const std::string& s = secrets[rng() % secrets.size()];
        used.push_back(s);
        text += s;
      } else {
        text += words[rng() % words.size()];
      }
    }
    std::string d = SanitizeDetail(text);
    bool flagged = !ScanString("detail", d).empty();
    EXPECT_FALSE(flagged) << text << " -> " << d;
    std::string lower = base::LowerASCII(d);
    for (const auto& s : used) {
      EXPECT_TRUE(lower.find(base::LowerASCII(s)) == std::string::npos || flagged)
          << "secret " << s << " survived in " << d << " from " << text;
    }
    EXPECT_EQ(SanitizeDetail(d), d) << "not idempotent: " << text;
  }
}

TEST(Privacy, ScansFromManyThreads) {
  const auto& rows = AdversarialRows();
  std::vector<std::jthread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = t % rows.size(); i < rows.size(); ++i) {
          if (ScanString("", rows[i].text) != rows[i].rules) ++mismatches;
          if (SanitizeDetail(rows[i].text) != rows[i].detail) ++mismatches;
        }
        if (ScanJSON(R"({"summary":["via 10.0.0.1"]})").size() != 1) ++mismatches;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Privacy, FaultsAreCaughtAtTheEdge) {
  auto rules = Guarded<Rules>([]() -> Rules { throw std::runtime_error("boom"); },
                              [](const std::string& fault) { return Rules{fault}; });
  EXPECT_EQ(rules, (Rules{"diagjournal: boom"}));
  auto s = Guarded<std::string>([]() -> std::string { throw 7; },
                                [](const std::string& fault) { return fault; });
  EXPECT_EQ(s, "diagjournal: unknown fault");
}

}  // namespace
}  // namespace numir::diagjournal
