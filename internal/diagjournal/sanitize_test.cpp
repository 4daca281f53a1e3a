#include "internal/diagjournal/sanitize.h"

#include "internal/base/testing.h"
#include "internal/diagjournal/scan.h"
#include "internal/diagjournal/vocab.h"

namespace numir::diagjournal {
namespace sanitize_test {

TEST(SanitizeDetail, Table) {
  std::string twenty = "connect";
  for (int i = 0; i < 20; ++i) twenty += " timeout";
  std::string eleven = "connect";
  for (int i = 0; i < 11; ++i) eleven += " timeout";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tls handshake timeout after 12000ms to 203.0.113.7:443",
       "tls handshake timeout after <num> to <ip4>:<num>"},
      {"after=30s pending=3 lkg=1 vpn_error=123", "after=30s pending=3 lkg=1 vpn_error=<num>"},
      {"dns https://evil.example/x?y=1 timeout", "dns <url> timeout"},
      {"reason=first_proof stop=deadline why=exhausted",
       "reason=first_proof stop=deadline why=exhausted"},
      {"stop=restricted_recent", "stop=restricted_recent"},
      {"changedduringattempt", "<blob>"},
      {"Device abc-def-123 failed", "device <code> failed"},
      {"code ABC-DEF-GHI ok", "code ok"},
      {"peer 2001:db8::1 port 51820", "peer <ip6> port <num>"},
      {"ECONNRESET by peer", "econnreset by peer"},
      {twenty, eleven},
      {"", ""},
      {"qwerty zxcvb", ""},
      {"dial 10.0.0.1 failed", "dial <ip4:private> failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeDetail(c.in), c.out) << c.in;
  EXPECT_EQ(eleven.size(), 95u);
}

TEST(SanitizeEvent, FieldDomains) {
  Event e;
  e.origin = "hacker";
  e.elapsed_wall_ms = -3;
  e.elapsed_source = "boot_monotonic";
  e.detail = "qwerty";
  e.header = Header{};
  e.header->trigger = "bogus";
  e.header->place = "DE";
  e.header->app_version = "2.0.8-beta";
  e.header->os_version = " 14 ";
  e.header->build_number = 2'000'000'000;
  e.header->parent_attempt_id = "at_short";
  e.network = Network{};
  e.network->kind = "satellite";
  e.network->carrier = "AB";
  e.network->carrier_code = "2500";
  e.network->carrier_available = true;
  e.path = Path{};
  e.path->ip_family = "v5";
  e.path->port = 70'000;
  e.path->region = "deu";
  e.path->fallback_to = "rung:12";
  e.path->fallback_from = "rung:1234";
  e.result = ResultRec{};
  e.result->duration_ms = -5;
  e.result->first_byte_ms = 1'000'000'000'000;
  e.result->clock_skew_s = 30;
  e.result->clock_limit_s = 5;
  e.result->clock_age_s = 9;
  e.result->clock_source = "sundial";
  e.result->checks = CarryChecks{};
  e.result->checks->dns_leak = "CUT_OFF";
  e.result->stage_reached = "NOT_A_STAGE";
  sanitizeEvent(e);
  EXPECT_EQ(e.origin, "");
  EXPECT_EQ(e.elapsed_wall_ms, 0);
  EXPECT_EQ(e.elapsed_source, "");
  EXPECT_EQ(e.detail, "");
  EXPECT_EQ(e.header->trigger, "system");
  EXPECT_EQ(e.header->place, "de");
  EXPECT_EQ(e.header->app_version, "2.0.8");
  EXPECT_EQ(e.header->os_version, "14");
  EXPECT_EQ(e.header->build_number, 0);
  EXPECT_EQ(e.header->parent_attempt_id, "");
  EXPECT_EQ(e.network->kind, "unknown");
  EXPECT_EQ(e.network->ip_family, "unknown");
  EXPECT_EQ(e.network->carrier, "");
  EXPECT_EQ(e.network->carrier_code, "");
  EXPECT_FALSE(e.network->carrier_available);
  EXPECT_EQ(e.path->ip_family, "");
  EXPECT_EQ(e.path->port, 0);
  EXPECT_EQ(e.path->region, "");
  EXPECT_EQ(e.path->fallback_to, "rung:12");
  EXPECT_EQ(e.path->fallback_from, "");
  EXPECT_EQ(e.result->duration_ms, 0);
  EXPECT_EQ(e.result->first_byte_ms, 86'400'000);
  EXPECT_EQ(e.result->clock_skew_s, 0);
  EXPECT_EQ(e.result->clock_limit_s, 0);
  EXPECT_EQ(e.result->clock_age_s, 0);
  EXPECT_FALSE(e.result->checks.has_value());
  EXPECT_EQ(e.result->stage_reached, "");

  Event bounds;
  bounds.result = ResultRec{};
  bounds.result->duration_ms = 1'000'000'000'000;
  bounds.result->clock_source = "server_time";
  bounds.result->clock_skew_s = -200'000'000'000;
  bounds.path = Path{};
  bounds.path->port = -1;
  sanitizeEvent(bounds);
  EXPECT_EQ(bounds.result->duration_ms, 604'800'000);
  EXPECT_EQ(bounds.result->clock_skew_s, -99'999'999'999);
  EXPECT_EQ(bounds.path->port, 0);
}

TEST(SanitizeEvent, Ladder) {
  Event e;
  e.config = Config{};
  for (int i = 0; i < 20; ++i) e.config->ladder.push_back({"fra", "xray"});
  sanitizeEvent(e);
  EXPECT_EQ(e.config->ladder.size(), 16u);

  Event f;
  f.config = Config{};
  f.config->ladder = {{"cafe", "awg"}, {"", "awg"}, {"", "bogus"}, {"ams-north", "bogus"}};
  sanitizeEvent(f);
  EXPECT_EQ(f.config->ladder, (std::vector<LadderRung>{{"", "awg"}, {"ams-north", ""}}));
}

TEST(SanitizeEvent, IdempotentAndLeavesInputAlone) {
  Event e;
  e.stage = "TCP_END";
  e.detail = "tcp timeout after 1234ms to 10.1.2.3:443 via host.example.com";
  e.network = Network{"wifi", "Tele2 Home", "25001", true, "dual", 3, false, true, {}, {}, {},
                      {}};
  e.v2 = V2{};
  e.v2->policy_source = "published rev 99999999 from cdn.example.net";
  e.v2->last_good_door = "Fra";
  const Event original = e;
  Event once = SanitizedEvent(e);
  EXPECT_EQ(e, original);
  Event twice = SanitizedEvent(once);
  EXPECT_EQ(once, twice);
  EXPECT_EQ(once.detail, "tcp timeout after <num> to <ip4:private>:<num> via <host>");
  EXPECT_EQ(once.v2->last_good_door, "");
}

TEST(SingleValues, DoorsCarriersVersions) {
  struct DoorCase {
    std::string door, out;
  } doors[] = {{"n-abcdefghijklmnop", "n-abcdefghijklmnop"},
               {"fra", "fra"},
               {"ams-north", "ams-north"},
               {"edge-1", ""},
               {"cafe", ""},
               {"Fra", ""},
               {"abcdefghijklmnopqrstuvwxy", ""},
               {"n-abcdefghijklmno1", ""}};
  for (const auto& c : doors) EXPECT_EQ(passesDoor(c.door), c.out) << c.door;
  EXPECT_EQ(ShortDoor("n-abcdefghijklmnop"), "n-abcdefgh");
  EXPECT_EQ(ShortDoor("fra"), "fra");
  struct CarrierCase {
    std::string name, out;
  } carriers[] = {{"MegaFon", "MegaFon"}, {"Tele2", "Tele2"},
                  {"Vodafone 4G LTE", "Vodafone 4G LTE"}, {"T-Mobile US", "T-Mobile US"},
                  {" Beeline ", "Beeline"}, {"AB", ""}, {"Carrier 123", ""},
                  {"Билайн", "Билайн"}, {"A-B-C", ""}, {"One Two Three Four", ""},
                  {"Home 5", ""}, {"", ""}};
  for (const auto& c : carriers) EXPECT_EQ(SanitizeCarrier(c.name), c.out) << c.name;
  struct VersionCase {
    std::string v, out;
  } versions[] = {{"2.0.8", "2.0.8"}, {" 14 ", "14"},      {"2.0.8-beta", "2.0.8"},
                  {"1.2.3.4", "1.2.3"}, {"v2", ""},        {"", ""},
                  {"10.0.19045", "10.0.1904"}};
  for (const auto& c : versions) EXPECT_EQ(SanitizeVersion(c.v), c.out) << c.v;
}

TEST(SingleValues, ChecksAndPlannerWords) {
  CarryChecks c;
  c.small_https = "PASS";
  c.egress_v6 = "CUT_OFF";
  c.egress_v4 = "CUT_OFF";
  c.dns_leak = "maybe";
  auto s = sanitizeChecks(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->small_https, "PASS");
  EXPECT_EQ(s->egress_v6, "CUT_OFF");
  EXPECT_EQ(s->egress_v4, "");
  EXPECT_EQ(s->dns_leak, "");
  EXPECT_FALSE(sanitizeChecks(std::nullopt).has_value());
  EXPECT_TRUE(plannerWordsOnly("stop=restricted_recent"));
  EXPECT_TRUE(plannerWordsOnly("reason=first_proof"));
  EXPECT_TRUE(plannerWordsOnly("why=exhausted"));
  EXPECT_TRUE(plannerWordsOnly("no_underlay"));
  EXPECT_FALSE(plannerWordsOnly("reason=exhausted"));
  EXPECT_FALSE(plannerWordsOnly("stop=first_proof"));
}

TEST(SanitizeFact, Table) {
  std::string many;
  while (many.size() < 500) many += "timeout ";
  struct Case {
    std::string key, value, out;
  } cases[] = {
      {"Build", "2.0.8 (20008)", ""},
      {"nosuchkey", "ok", ""},
      {"servers", "manual:DE", "manual:DE"},
      {"servers", " manual:de ", "manual:de"},
      {"servers", "manual:DEU", ""},
      {"servers", "auto now", ""},
      {"build", "2.0.8 (20008) extra", "2.0.8 (20008)"},
      {"build", "v2.0.8", ""},
      {"powerSave", "1", "1"},
      {"powerSave", "2", "<num>"},
      {"powerSave", "true", "true"},
      {"dormantNextS", "3600", "3600"},
      {"dormantNextS", "1234567", "<num>"},
      {"rotation", "walks=12 age=300s since 2025-03-04T05:06:07.123Z",
       "walks=12 age=300s since 2025-03-04T05:06Z"},
      {"rotation", "walks=12345", "walks=<num>"},
      {"autoRestart", "on=1 auto=3/boot_completed refused=0/-",
       "on=1 auto=3/boot_completed refused=0/-"},
      {"dormancies", "back=2 end=CONNECTED+45s", "back=2 end=CONNECTED+45s"},
      {"exit", "status=137 imp=400 pid=4242", "status=137 imp=400 pid=<num>"},
      {"phase", "tunnel up via 10.0.0.1", "tunnel up via <ip4:private>"},
      {"privateDns", "dns.example.com strict", "<host> strict"},
      {"drills", "abcdef0123 drill", "drill"},
      {"sync", "ok after 3 tries", "ok after <num> tries"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeFact(c.key, c.value), c.out) << c.key << " " << c.value;
  }
  std::string cut = SanitizeFact("sync", many);
  EXPECT_LE(cut.size(), 399u);
  EXPECT_GT(cut.size(), 390u);
  std::string longer = SanitizeFact("restart", many);
  EXPECT_GT(longer.size(), 400u);
}

TEST(SanitizeFacts, DropsWithheldAndLeavesInput) {
  std::map<std::string, std::string> in = {
      {"servers", "manual:DE"}, {"Build", "x"}, {"drills", "abcdef0123"}, {"sync", "ok"}};
  const auto copy = in;
  auto out = SanitizeFacts(in);
  EXPECT_EQ(in, copy);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"servers", "manual:DE"}, {"sync", "ok"}}));
}

}  // namespace
}  // namespace numir::diagjournal
