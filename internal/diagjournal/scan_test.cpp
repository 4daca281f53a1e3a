#include "internal/diagjournal/scan.h"

#include <sstream>

#include "internal/base/testing.h"

namespace numir::diagjournal {
namespace scan_test {

using Rules = std::vector<std::string>;

TEST(ScanString, RulesByKey) {
  struct Case {
    std::string key, value;
    Rules rules;
  } cases[] = {
      {"", "cafe", {"short_hex"}},
      {"", "10.1.2.3", {"ipv4"}},
      {"", "01.2.3.4", {}},
      {"", "999.1.1.1", {}},
      {"", "1.2.3.4", {"ipv4"}},
      {"", "fe80::1", {"short_hex", "ipv6"}},
      {"", "x d:: y", {"ipv6"}},
      {"", "12:34:56:78", {"hex_colon_run"}},
      {"", "www.x", {"url"}},
      {"", "a@b", {"email"}},
      {"", "alpha.beta", {"host_name"}},
      {"", "00-11-22-33-44-55", {"mac"}},
      {"", "dev_abcd", {"short_hex", "identifier"}},
      {"", "deadbeefdeadbeef", {"short_hex", "hex_blob"}},
      {"", "123456789", {"long_number"}},
      {"", "abc-def-123", {"short_hex", "code_like"}},
      {"", "abcdefghijk1", {"token_like"}},
      {"", "2.0.8", {}},
      {"", "", {}},
      {"place", "de", {}},
      {"place", "DE", {"short_hex"}},
      {"region", "fra", {}},
      {"why", "dns_leak", {"bad_why"}},
      {"why", "DNS_LEAK", {}},
      {"attemptId", "at_short", {"bad_attempt_id"}},
      {"parentAttemptId", "at_abcdefghijklmnopqrst", {}},
      {"docDigest", "XYZ", {"bad_docDigest"}},
      {"ladderDigest", "0123abcd", {}},
      {"appRevision", "0123abc", {"bad_appRevision"}},
      {"coreRevision", "", {"bad_coreRevision"}},
      {"capabilities", "ntls.v2", {}},
      {"capabilities", "ntls", {"bad_capability"}},
      {"packageName", "net.numir.vpn", {}},
      {"packageName", "com.example", {"unknown_package"}},
      {"servers", "manual:DE", {}},
      {"servers", "manual:xyz.nl", {"host_name"}},
      {"doorId", "edge-1", {"untyped_number"}},
      {"doorId", "n-abcdefghijklmnop", {}},
      {"lastGoodDoor", "fra2024x", {"untyped_number"}},
      {"carrier", "Tele2", {}},
      {"carrier", "Beeline 5", {"untyped_number"}},
      {"detail", "after 12000ms", {"untyped_number"}},
      {"detail", "after=30s", {}},
      {"policySource", "walk 3", {"untyped_number"}},
      {"summary", "ok door=n-deadbeef be", {}},
      {"", "ok door=n-deadbeef be", {"short_hex"}},
      {"", "-----BEGIN CERTIFICATE-----", {"key_material"}},
      {"", "eyJhbGciOi", {"token"}},
      {"", "c:abcd", {"short_hex", "identifier"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanString(c.key, c.value), c.rules) << c.key << " " << c.value;
  }
}

TEST(ScanString, EachRuleOncePerString) {
  auto rules = ScanString("", "1.2.3.4 and 5.6.7.8 and 9.9.9.9 mail a@b c@d");
  EXPECT_EQ(rules, (Rules{"ipv4", "email"}));
}

TEST(ScanJSON, Documents) {
  struct Case {
    std::string doc;
    std::vector<std::string> findings;  // text forms
  } cases[] = {
      {"not json", {"$: not_json"}},
      {"{}", {}},
      {R"({"kind":"numir.diagnostics"})", {}},
      {R"({"kind":"numir.other"})", {"$.kind: unexpected_value"}},
      {R"({"foo":{"a":"1.2.3.4"}})", {"$.foo: unknown_key"}},
      {R"({"events":[{"t":1,"m":2}]})", {"$.events[0].t: unknown_key"}},
      {R"({"manifest":{"privacy":{"scanner":"diagjournal-privacyscan-1"}}})", {}},
      {R"({"manifest":{"privacy":{"scanner":"other"}}})",
       {"$.manifest.privacy.scanner: unexpected_value"}},
      {R"({"reli1":{"servers":"manual:DE"}})", {}},
      {R"j({"reli1":{"Build":"2.0.8 (20008)"}})j", {"$.reli1.Build: unknown_key"}},
      {R"({"reli1":{"sync":3}})", {"$.reli1.sync: not_a_word"}},
      {R"({"reli1":{"sync":"tries 3"}})", {"$.reli1.sync: untyped_number"}},
      {R"({"eventCount":123456789012})", {"$.eventCount: long_number"}},
      {R"({"eventCount":-12345678901})", {}},
      {R"({"summary":["x 1.2.3.4"],"attempts":[{"detail":"a@b"}]})",
       {"$.attempts[0].detail: email", "$.summary[0]: ipv4"}},
      {R"({"detail":"\u0031\u0030\u002e0\u002e0\u002e1"})",
       {"$.detail: ipv4", "$.detail: untyped_number"}},
      {R"({"detail":"bob\u0040example"})", {"$.detail: email"}},
      {R"({"events":[{"network":{"wifi":{"ssid":"Home"}}}]})",
       {"$.events[0].network.wifi: unknown_key"}},
      {"[1,2] trailing", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : ScanJSON(c.doc)) got.push_back(f.String());
    EXPECT_EQ(got, c.findings) << c.doc;
  }
}

TEST(ScanJSON, KnownKeysAreTheExportSchemas) {
  const char* listed =
      "appDirty appRevision appVersion attemptCount attemptId attempts authoritative body1MiB "
      "body64KiB build buildChannel buildNumber buildType cancellationClass candidateCount "
      "candidateIndex candidateSource candidates capabilities carrier carrierAvailable carrierCode "
      "carriers carryBytesBucket carryChecks carryChecksFrom carryLevel carryProof carryProofState "
      "changedDuringAttempt charged checks clat clockAgeS clockGapMs clockLimitS clockSkewS "
      "clockSource config configCharged configDocAge configGeneration configPublication "
      "configRevision configSource configVerdict contentEvidence contents cooldownEntered "
      "cooldownOtherScope cooldownSkipped coreChannel coreDirty coreRevision coreVersion "
      "corruptRecordsSkipped createdCoarse debuggable detail deviceClock dialed dnsLeak dnsTunnel "
      "docAge docDigest document doorId dormant dormantRetryS droppedEvents durationMs egressV4 "
      "egressV6 elapsedClock elapsedMs elapsedSource elapsedWallMs eligible ended endpointVariant "
      "eventCount eventSeq events eventsOmitted eventsOmittedAttempts explore failureClass "
      "fallbackFrom fallbackTo fallbackToLadder fallbacks finalFailure fingerprint firstByteMs "
      "fullCarryChecks fullCarryFrom fullCarryState genRef generation header ipFamily keepDays "
      "kind ladder ladderDigest ladderRungs lastCommitted lastGoodDoor lastGoodHit lastProvenCarry "
      "launched m manifest maxAgeDays maxAttempts maxBundleBytes memoryAction memoryInfluence "
      "memoryReordered metered mode network networkChanges networkChangesBefore networkEpoch "
      "networkKind neutral neutralCuts neutralStops newerSchemaRecordsSkipped notRunReason "
      "omittedAttempts origin osVersion outcome outsidePlace packageName parentAttemptId path "
      "place placeOrder placeRungs planHeld planMemory planStop plannerPolicy platform "
      "policySource port privacy production proofKind publicationRevision ran reachedDoors "
      "readFrom recheck60s region reli1 reli1Withheld result retention revision roaming scanner "
      "schemaVersion sessionEnd sessionMs sessionWallMs sinceNetworkChangeMs "
      "sinceNetworkChangeWallMs skipped smallHttps source stage stageReached stamped state success "
      "summary tcpMs tetherChanges tethering tlsMs totalMs totalWallMs transportFamily "
      "transportGenerations transportMs trial trialState trigger tunnelUp v2 v2Eligible "
      "v2FallbackToLadder v2NotRunReason v2Ran v2Winner validated verification via "
      "wallTimeCoarse watchCarries why winner winningCarry withheld withheldAttempts xrayCore "
      "xrayDeclared";
  std::set<std::string, std::less<>> want;
  std::istringstream in(listed);
  for (std::string w; in >> w;) want.insert(w);
  EXPECT_EQ(want.size(), 211u);
  EXPECT_EQ(KnownJSONKeys(), want);
}

TEST(LooksIPv6, Candidates) {
  struct Case {
    std::string text;
    bool v6;
  } cases[] = {{"fe80::1", true},   {"[2001:db8::1]", true}, {"d::", true},
               {"1:2:3:4:5:6:7:8:", true}, {"12:34:56", false}, {"::ffff:1.2.3.4", true},
               {"::", true},        {"ab:cd", false}};
  for (const auto& c : cases) EXPECT_EQ(looksIPv6(c.text), c.v6) << c.text;
}

}  // namespace
}  // namespace numir::diagjournal
