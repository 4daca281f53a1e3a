/*
 * Checks realControl against a scripted core, a clock moved by hand and a temporary state
 * directory, without any network. The Control fixture gives it a FakeCore, a trust store with one
 * policy key and hooks that answer from fixture fields or fixed values. A test sets these, calls
 * the control, then reads the result, the recorded core calls and the log. State passes from call
 * to call through files in the directory, the doors and the signed overlay, and through the time
 * of the last background sync. A test that replaces core_ must call Make again, since a control
 * keeps the core it was built with.
 */
#include "cmd/numir-windows-service/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/door/door.h"
#include "internal/signing/signing.h"

namespace numir::service {
namespace control_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using base::testing::ErrIs;
using base::testing::IsOk;

// The times in these tests hang on this value: overlays are signed an hour earlier, at 09:00, and
// doors are valid from 09:00 until 10:00 the next day.
const base::Time kStart = base::ParseRFC3339("2026-11-02T10:00:00Z").value();

// Where the overlay fetch and the enrolment or sync meet: each waits (boundedly) for the other
// to have begun, so a fetch that runs after them instead of beside them shows.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  // The flags are never cleared, so one Meeting serves one discovery. This also lets a sync that
  // follows a met enrolment pass at once, since overlay_began is still true.
  bool overlay_began = false, work_began = false;
  bool overlapped = false;
  void Overlay() {
    std::unique_lock lk(m);
    // The flag is set under the lock before the wait begins, so whichever side comes second finds
    // the other's flag already set and no wakeup can be lost.
    overlay_began = true;
    cv.notify_all();
    (void)cv.wait_for(lk, std::chrono::seconds(10), [&] { return work_began; });
  }
  void Work() {
    std::unique_lock lk(m);
    work_began = true;
    cv.notify_all();
    // If the fetch starts only after the work, this wait runs out after 10 seconds and overlapped
    // stays false; the test then fails instead of hanging.
    if (cv.wait_for(lk, std::chrono::seconds(10), [&] { return overlay_began; })) overlapped = true;
  }
};

// A core that answers from its fields and records every call; the overlay may be asked on
// another task than the rest.
class FakeCore final : public coreClient {
 public:
  bool registered = true;
  // An empty error counts as success; setting one makes each later call fail until the test clears
  // it.
  base::Error enrol_err;
  base::Error sync_err;
  std::string profile;
  mobile::WindowsDoc doc;
  // The default answer says that no policy is published, which leaves a discovery on the embedded
  // floor with nothing owed.
  std::string overlay = R"({"ok":false,"notPublished":true})";
  std::string trial = "{}";
  std::vector<std::string> calls;
  std::shared_ptr<Meeting> meeting;  // when set, the enrolment and the sync meet the overlay

  bool Registered() override { return registered; }
  base::Status Enrol(std::string_view label, std::string_view platform) override {
    // Recorded before the outcome is known, so a refused enrolment counts as a call too.
    note(base::Sprintf("enrol %s %s", label, platform));
    // Comes before the error check, so that a refused enrolment also meets the overlay.
    if (meeting) meeting->Work();
    if (enrol_err) return base::Fail(enrol_err);
    registered = true;
    return {};
  }
  base::Status Sync() override {
    note("sync");
    if (meeting) meeting->Work();
    if (sync_err) return base::Fail(sync_err);
    return {};
  }
  base::Status SyncContext(const base::Context&) override {
    // Recorded under its own name, so a test can tell the background sync from the one a discovery
    // makes. It does not take part in the meeting.
    note("sync-context");
    if (sync_err) return base::Fail(sync_err);
    return {};
  }
  std::pair<std::string, mobile::WindowsDoc> WindowsProfileJSON(int64_t rung) override {
    // The same profile is returned for each rung; only the recorded call shows which one was asked
    // for.
    note(base::Sprintf("profile %d", rung));
    return {profile, doc};
  }
  mobile::Client::Ladder WindowsLadderJSON() override { return {}; }
  std::string PolicyOverlayJSON() override {
    note("overlay");
    if (meeting) meeting->Overlay();
    // Taken only after the meeting. Held during the wait, it would block note() in Enrol or Sync,
    // and the work could not begin until the wait had run out.
    std::lock_guard g(mu);
    return overlay;
  }
  std::string TrialJSON() override { return trial; }
  base::Result<bool> Proved(std::string_view report) override {
    note("proved " + std::string(report));
    // Proved answers true and Handshaked false, so the log lines of Settle show that the core's
    // own answer was passed on.
    return true;
  }
  base::Result<bool> Handshaked(int64_t unix_ms) override {
    note(base::Sprintf("handshaked %d", unix_ms));
    return false;
  }
  std::string LastDocumentJSON() override { return "{}"; }
  base::Status Applied() override { return {}; }
  base::Result<bool> AttemptFailed(std::string_view) override { return false; }
  base::Status Reset() override {
    note("reset");
    return {};
  }
  size_t Count(std::string_view what) {
    std::lock_guard g(mu);
    // Compares the whole text with its arguments: "profile 0" does not count "profile 1".
    return std::count(calls.begin(), calls.end(), std::string(what));
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu);
    // A copy made under the lock, which a test may edit, for example to drop "overlay" before
    // comparing the order.
    return calls;
  }

 private:
  void note(std::string call) {
    std::lock_guard g(mu);
    calls.push_back(std::move(call));
  }
  std::mutex mu;
};

constexpr std::string_view kPrivateKey = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

// The extra text goes in after the tunnel object and before the last brace, so it has to begin
// with a comma. The base text mixes good values with ones to be dropped or normalised: a bare
// address, a DNS entry that is no address, an IPv4-mapped one and two unknown keys.
std::string Profile(std::string extra = "") {
  return base::Sprintf(
      R"({"addresses":["10.8.0.2","fd00::2/64"],"dns":["10.8.0.1","not-an-ip","::ffff:10.8.0.53"],"mtu":1380,)"
      R"("nodeId":"node-a","endpointLabel":"192.0.2.10:51820","transportId":"t-1","alternatives":2,)"
      R"("handshakeBudgetMs":7000,"unknownKey":1,"tunnel":{"privateKey":"%s","jc":4,"madeUp":true,)"
      R"("peers":[{"publicKey":"gEQqJx+cIBDNEFk3c04Gn+YSYS20i+cHuV/lXB8cdW4=","endpoint":"192.0.2.10:51820","keepalive":25}]}%s})",
      kPrivateKey, extra);
}

const std::string kBody = "77.88.0.0/18\n5.255.255.0/24";

std::string Artifact(std::string_view rev, const std::string& body = kBody) {
  // The hash covers the body alone, without the header line and the final newline. Only the header
  // goes through Sprintf; the body is appended as it is.
  return base::Sprintf("# numir-overlay rev=%s sha256=%s\n", rev, base::HexEncode(base::Sha256(body))) + body + "\n";
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "control-test-");
    ASSERT_THAT(d, IsOk());
    dir_ = *d;
    std::vector<uint8_t> seed(32, 21);
    signer_.emplace(signing::Signer::New("k-policy-test", base::ByteView(seed.data(), seed.size())).value());
    trust_.SchemaVersion = 1;
    trust_.Kind = "numir.truststore";
    trust_.Version = 1;
    trust_.UpdatedAt = base::ParseRFC3339("2026-01-01T00:00:00Z").value();
    trust_.Keys.push_back(signer_->PublicEntry(signing::StatusActive, ""));
    core_ = std::make_shared<FakeCore>();
    core_->profile = Profile();
    // The values 7, 8, 9 and "digest" come back as the DocIdentity of a discovery.
    core_->doc = {true, 7, 8, 9, "digest", "2.0.8", 0};
    Make();
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }  // a temporary directory left behind is harmless

  // Builds a new control over the same directory, so files written by the one before remain, and
  // so do the lines in log_.
  void Make() {
    controlHooks h;
    h.clock = &clock_;
    // Reads host_ when the hook is called, so a test may change the name after Make; the enrolment
    // test does so.
    h.hostName = [this]() -> base::Result<std::string> { return host_; };
    h.resolvers = [] { return std::vector<base::IPAddr>{}; };
    // One infra prefix and no service prefix replace any real lists, so the floor stays the same
    // whatever data the build carries.
    h.infra = [] { return std::string("2.56.24.0/22\n"); };
    h.services = [] { return std::string(); };
    h.bundleDoors = [this] { return bundle_; };
    h.policyTrust = [this]() -> base::Result<signing::TrustStore> { return trust_; };
    ctl_ = std::make_unique<realControl>(dir_, [this](std::string_view l) { log_.emplace_back(l); }, core_, h);
  }

  // The answer of the portable client for a verified overlay.
  std::string OkAnswer(std::string_view rev, const std::string& body = kBody) {
    const std::string art = Artifact(rev, body);
    // The signature covers the whole artifact, header included. One hour before kStart is 09:00,
    // the time spelled out in signedAt below, so the two must change together.
    const std::string sig = signer_->Sign(art, kStart.Add(-base::Hour)).value();
    base::json::Value v = base::json::Value::Object();
    v.Add("body", base::json::Value::String(art));
    v.Add("ok", base::json::Value::Bool(true));
    v.Add("rev", base::json::Value::String(std::string(rev)));
    v.Add("sig", base::json::Value::String(sig));
    v.Add("signedAt", base::json::Value::String("2026-11-02T09:00:00Z"));
    return base::json::Marshal(v).value();
  }

  static std::vector<std::string> Keys(const std::vector<windowswfp::Endpoint>& eps) {
    std::vector<std::string> out;
    for (const auto& e : eps) out.push_back(e.Key() + " " + e.Role + " " + e.Src);
    return out;
  }

  // Matches a whole line exactly, anywhere in the log since the test began.
  bool Has(std::string_view line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }

  std::string dir_;
  base::ManualClock clock_{kStart};
  std::optional<signing::Signer> signer_;
  signing::TrustStore trust_;
  std::shared_ptr<FakeCore> core_;
  std::unique_ptr<realControl> ctl_;
  std::vector<std::string> log_;
  // Held as a Result so that a test can make the hook fail by assigning an error.
  base::Result<std::string> host_ = std::string("desk");
  base::Result<std::vector<door::Door>> bundle_ = std::vector<door::Door>{};
};

door::Door Door(std::string id, std::string addr, int64_t port, std::vector<std::string> roles) {
  door::Door d;
  d.ID = std::move(id);
  d.Roles = std::move(roles);
  // The family stays v4 even for an Addr that is a name, so the bootstrap has to find that out
  // from the address text.
  d.Family = "v4";
  d.Addr = std::move(addr);
  d.Port = port;
  d.Proto = "tcp";
  d.TLSPin = std::string(64, 'a');
  d.NotBefore = kStart.Add(-base::Hour);
  d.NotAfter = kStart.Add(24 * base::Hour);
  return d;
}

void SaveDoors(const std::string& dir, std::vector<door::Door> doors) {
  door::State st = door::State::New();
  door::Set set;
  set.IssuedAt = kStart.Add(-base::Hour);
  set.ExpiresAt = kStart.Add(24 * base::Hour);
  set.Doors = std::move(doors);
  st.Set = set;
  ASSERT_THAT(door::Store{dir}.Save(st), IsOk());
}

TEST(ControlParts, ParseEndpointAndHostLabel) {
  struct Case {
    // An empty err marks an input that must parse. Port 0 is accepted, while a missing port, a
    // host name and a service name are refused.
    std::string text, key, err;
  } cases[] = {
      {"192.0.2.1:51820", "v4/192.0.2.1/udp/51820", ""},
      {"[2001:db8::1]:443", "v6/2001:db8::1/udp/443", ""},
      {"192.0.2.1:0", "v4/192.0.2.1/udp/0", ""},
      {"192.0.2.1", "", "\"192.0.2.1\" is not addr:port"},
      {"door.example:443", "", "\"door.example:443\": "},
      {"192.0.2.1:http", "", "\"192.0.2.1:http\": "},
  };
  for (const auto& c : cases) {
    auto e = parseEndpoint(c.text, "udp", "node", "signed-fleet");
    if (c.err.empty()) {
      ASSERT_THAT(e, IsOk()) << c.text;
      EXPECT_EQ(e->Key(), c.key);
      EXPECT_EQ(e->Role, "node");
      EXPECT_EQ(e->Src, "signed-fleet");
    } else {
      ASSERT_FALSE(e) << c.text;
      // Only the beginning is compared, so the wording of the cause after the quoted input may
      // vary.
      EXPECT_THAT(e.error().message(), ::testing::StartsWith(c.err)) << c.text;
    }
  }
  // 47 ASCII bytes and a two-byte letter: the letter would cross 48 and goes whole.
  const std::string long_name = std::string(47, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(hostLabel(long_name), std::string(47, 'a'));
  // Plain ASCII is cut at exactly 48 bytes. Below, an empty name and a failed lookup both give
  // "windows".
  EXPECT_EQ(hostLabel(std::string(48, 'b') + "c"), std::string(48, 'b'));
  EXPECT_EQ(hostLabel(std::string("desk")), "desk");
  EXPECT_EQ(hostLabel(std::string()), "windows");
  EXPECT_EQ(hostLabel(base::Fail(base::NewError("no name"))), "windows");
}

TEST_F(Control, BootstrapDoorsFirstOccurrenceAndNoNetwork) {
  SaveDoors(dir_, {Door("d1", "192.0.2.1", 443, {"issuer"}), Door("d2", "doors.example", 443, {"fleet"})});
  bundle_ = std::vector<door::Door>{Door("b1", "192.0.2.1", 443, {"issuer"}), Door("b2", "198.51.100.2", 8443, {"issuer"})};
  Make();
  auto b = ctl_->Bootstrap();
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(Keys(b->Doors), ElementsAre("v4/192.0.2.1/tcp/443 bootstrap door-state",
                                          "v4/198.51.100.2/tcp/8443 bootstrap embedded-bootstrap"));
  EXPECT_THAT(b->Provenance, ::testing::Contains(
                                 "door d2 is published as \"doors.example\", which is not a literal address; a kill switch "
                                 "cannot permit a name, so it is SKIPPED"));
  EXPECT_THAT(b->Provenance, ::testing::Contains(
                                 "bootstrap: 2 door tuples (1 from the signed door state, 1 added from the embedded bundle)"));
  EXPECT_EQ(b->Policy.Source, "embedded-infra");
  // The message is built only when the check fails, so front() is never called on an empty list.
  EXPECT_TRUE(core_->calls.empty()) << "the bootstrap asked the core: " << core_->calls.front();

  // No door anywhere, the bundle failing too.
  ASSERT_THAT(base::Remove(base::Join(dir_, "doors.json")), IsOk());
  bundle_ = base::Fail(base::NewError("no bundle in this build"));
  Make();
  auto none = ctl_->Bootstrap();
  ASSERT_FALSE(none);
  // The whole text is compared: the error names the state directory and does not repeat the
  // bundle's own failure.
  EXPECT_EQ(none.error().message(), "this device holds no door at all; state directory: " + dir_);
}

TEST_F(Control, DiscoveryOfADirectRung) {
  auto d = ctl_->Discover(1);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->Node.Key(), "v4/192.0.2.10/udp/51820");
  EXPECT_EQ(d->Node.Role, "node");
  EXPECT_EQ(d->Node.Src, "signed-fleet");
  EXPECT_TRUE(d->Extra.empty());
  std::vector<std::string> inner, dns;
  for (const auto& p : d->Inner) inner.push_back(p.String());
  for (const auto& a : d->DNS) dns.push_back(a.String());
  EXPECT_THAT(inner, ElementsAre("10.8.0.2/32", "fd00::2/64"));
  EXPECT_THAT(dns, ElementsAre("10.8.0.1", "10.8.0.53"));
  // The profile names 2 alternatives; with the rung it describes that makes 3.
  EXPECT_EQ(d->Rungs, 3);
  EXPECT_EQ(d->MTU, 1380);
  EXPECT_EQ(d->KeepaliveSec, 25);
  EXPECT_EQ(d->HandshakeBudget, 7 * base::Second);
  EXPECT_TRUE(d->AllowLAN);
  EXPECT_EQ(d->Doc, (windowsfsm::DocIdentity{7, 8, 9, "digest"}));
  EXPECT_THAT(d->ConfigJSON, HasSubstr("\"jc\":4"));
  // An unknown key inside the tunnel is left out of the configuration, while jc, which is known,
  // goes through.
  EXPECT_THAT(d->ConfigJSON, ::testing::Not(HasSubstr("madeUp")));
  ASSERT_GE(d->Provenance.size(), 2u);
  EXPECT_EQ(d->Provenance[0], "rung 1: node node-a transport t-1 from the signed fleet document (3 rungs offered)");
  EXPECT_EQ(d->Provenance[1], "no split policy is published; the RU_INFRA floor is the whole direct set");
  // The core answered that nothing is published, so there is no policy left to fetch later.
  EXPECT_FALSE(d->PolicyOwed);
}

TEST_F(Control, DiscoveryRefusalsAndCarrierRungs) {
  struct Case {
    std::string name, profile, err, fault;
  } cases[] = {
      {"not JSON", "nope", "ProfileJSON did not return JSON: ", ""},
      {"disabled", R"({"error":{"reason":"transport-disabled","message":"off by the authority"}})",
       "windowsfsm: no approved working transport: off by the authority", "NO_APPROVED_TRANSPORT"},
      {"refused", R"({"error":{"reason":"no-config","message":"nothing stored"}})",
       "the profile was refused (no-config): nothing stored", ""},
      {"top-level reason", R"({"reason":"error","message":"broken"})", "the profile was refused: broken", ""},
      {"no peer", R"({"addresses":["10.8.0.2"],"tunnel":{"privateKey":"x","peers":[]}})",
       "the profile carries no address or no peer", ""},
      {"bad address", Profile().replace(Profile().find("\"10.8.0.2\""), 10, "\"10.8.0.x\""),
       "the profile's address \"10.8.0.x\" does not parse", ""},
      {"carrier of another kind", Profile(R"(,"outer":{"kind":"hysteria"})"),
       "the rung names a carrier of kind \"hysteria\", which this service does not raise", ""},
  };
  for (const auto& c : cases) {
    core_->profile = c.profile;
    auto d = ctl_->Discover(0);
    ASSERT_FALSE(d) << c.name;
    EXPECT_THAT(d.error().message(), ::testing::StartsWith(c.err)) << c.name;
    // A case with a fault must also match the sentinel error, which callers can test for without
    // reading the message.
    if (!c.fault.empty()) EXPECT_THAT(d, ErrIs(windowsfsm::ErrNoApprovedTransport)) << c.name;
  }
  EXPECT_TRUE(Has("the authority has disabled this device's configuration: off by the authority"));

  core_->profile = Profile(R"(,"outer":{"kind":"xhttp","profileId":"p9","endpoint":"203.0.113.9:443","params":{}})");
  auto x = ctl_->Discover(0);
  ASSERT_THAT(x, IsOk());
  EXPECT_EQ(x->Node.Key(), "v4/203.0.113.9/tcp/443");
  EXPECT_EQ(x->OuterKind, "xhttp");
  EXPECT_THAT(x->OuterJSON, HasSubstr("\"profileId\":\"p9\""));
  ASSERT_GE(x->Provenance.size(), 2u);
  // The carrier line comes first and moves the rung line from index 0 to index 1.
  EXPECT_EQ(x->Provenance[0], "this rung travels inside an xray/xhttp carrier (first hop IPv4/tcp, profile p9)");
  EXPECT_THAT(x->Provenance[1], ::testing::StartsWith("rung 0: node node-a"));
}

TEST_F(Control, EnrolmentAndTheBackgroundSyncRule) {
  core_->registered = false;
  // 60 bytes, so the label sent with the enrolment must arrive cut to 48.
  host_ = std::string(60, 'h');
  auto d = ctl_->Discover(0);
  ASSERT_THAT(d, IsOk());
  std::vector<std::string> calls = core_->Calls();
  std::erase(calls, "overlay");  // asked on a task of its own
  EXPECT_THAT(calls, ElementsAre("enrol " + std::string(48, 'h') + " windows", "sync", "profile 0"));
  EXPECT_EQ(core_->Count("overlay"), 1u);

  // A refused enrolment is a fault, not an error; a stored discovery never enrols.
  core_->registered = false;
  core_->enrol_err = base::NewError("the control plane said no");
  core_->calls.clear();
  auto refused = ctl_->Discover(0);
  ASSERT_THAT(refused, IsOk());
  // The discovery returns a value with a Fault here, so a caller that looks only at the error
  // would take the device for registered.
  EXPECT_EQ(refused->Fault, "NOT_REGISTERED");
  auto stored = ctl_->DiscoverStored(0);
  EXPECT_FALSE(stored.Available);
  EXPECT_FALSE(stored.Err);
  // The one enrolment belongs to the fresh discovery; the stored one added none, and neither went
  // on to the profile.
  EXPECT_EQ(core_->Count("enrol " + std::string(48, 'h') + " windows"), 1u);
  EXPECT_EQ(core_->Count("profile 0"), 0u);

  core_->registered = true;
  core_->calls.clear();
  // Sets the background time to now. A discovery 10 s later skips its sync, and one at 10 + 5 = 15
  // s syncs, so the limit itself already counts as due.
  ASSERT_THAT(ctl_->SyncContext(base::Background()), IsOk());
  clock_.Advance(10 * base::Second);
  ASSERT_THAT(ctl_->Discover(0), IsOk());
  EXPECT_EQ(core_->Count("sync"), 0u) << "a sync 10 s after the background one";
  clock_.Advance(5 * base::Second);
  ASSERT_THAT(ctl_->Discover(0), IsOk());
  EXPECT_EQ(core_->Count("sync"), 1u);
  // The clock has not moved since the last discovery, yet this one syncs again: only SyncContext
  // sets the time that the rule measures from.
  ASSERT_THAT(ctl_->Discover(0), IsOk());
  EXPECT_EQ(core_->Count("sync"), 2u) << "a discovery's own sync moved the background time";
  auto s = ctl_->DiscoverStored(0);
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(core_->Count("sync"), 2u) << "a stored discovery synced";
  // Three fresh discoveries ran since the calls were cleared, one overlay request for each.
  EXPECT_EQ(core_->Count("overlay"), 3u) << "a stored discovery asked the doors";

  // A failed background sync still counts as one, and is logged and returned.
  core_->sync_err = base::NewError("doors dark");
  EXPECT_FALSE(ctl_->SyncContext(base::Background()));
  EXPECT_TRUE(Has("sync: doors dark"));
  // The failed sync above has just set the background time, so this discovery leaves its own sync
  // out and the count stays at 2.
  ASSERT_THAT(ctl_->Discover(0), IsOk());
  EXPECT_EQ(core_->Count("sync"), 2u);
}

// The background sync of a device without identity reaches nothing, so the discovery that
// enrols it syncs at once instead of answering "no configuration" until the next attempt.
TEST_F(Control, ADeviceEnrolledByTheDiscoverySyncsAtOnce) {
  core_->registered = false;
  (void)ctl_->SyncContext(base::Background());
  // One second is well inside the 15-second rule; without the enrolment in between, the discovery
  // would skip its sync.
  clock_.Advance(base::Second);
  ASSERT_THAT(ctl_->Discover(0), IsOk());
  std::vector<std::string> calls = core_->Calls();
  std::erase(calls, "overlay");
  EXPECT_THAT(calls, ElementsAre("sync-context", "enrol desk windows", "sync", "profile 0"));
  // Registered from then on: the 15-second rule holds again.
  ASSERT_THAT(ctl_->Discover(0), IsOk());
  EXPECT_EQ(core_->Count("sync"), 1u);
}

// The overlay is asked beside the enrolment and the sync, and its answer counts as before:
// verified and cached when the doors gave one, dropped when the discovery ends early, never
// a reason for the discovery to fail.
TEST_F(Control, TheOverlayIsAskedBesideTheEnrolmentAndTheSync) {
  struct Case {
    std::string name;
    bool registered;
    base::Error enrol_err, sync_err;
    bool overlay_ok;
    std::string fault, source;
  } cases[] = {
      {"a new device", false, {}, {}, true, "", "signed-overlay"},
      {"the sync fails", true, {}, base::NewError("doors dark"), true, "", "signed-overlay"},
      {"the overlay fails", false, {}, {}, false, "", "embedded-infra"},
      {"the enrolment is refused", false, base::NewError("no"), {}, true, "NOT_REGISTERED", ""},
  };
  for (const auto& c : cases) {
    (void)base::Remove(ctl_->lkgPath());  // absent before the first case
    // A new core for each case, since the recorded calls and the flags of a Meeting do not start
    // over by themselves.
    core_ = std::make_shared<FakeCore>();
    core_->profile = Profile();
    core_->doc = {true, 7, 8, 9, "digest", "2.0.8", 0};
    core_->registered = c.registered;
    core_->enrol_err = c.enrol_err;
    core_->sync_err = c.sync_err;
    core_->overlay = c.overlay_ok ? OkAnswer("2026.12.4") : R"({"ok":false,"error":"no door answered"})";
    core_->meeting = std::make_shared<Meeting>();
    Make();
    // No overlay is held at this point, so even this call asks the doors at once, and nothing is
    // owed afterwards.
    auto d = ctl_->DiscoverPolicyLater(0);
    // All four cases return a value: a failed sync or overlay does not stop the discovery, and a
    // refused enrolment shows as a Fault.
    ASSERT_THAT(d, IsOk()) << c.name;
    EXPECT_TRUE(core_->meeting->overlapped) << c.name << ": the overlay waited for the enrolment or the sync";
    EXPECT_EQ(d->Fault, c.fault) << c.name;
    EXPECT_EQ(core_->Count("overlay"), 1u) << c.name;
    const bool cached = bool(base::Stat(ctl_->lkgPath()));
    if (!c.fault.empty()) {
      EXPECT_FALSE(cached) << c.name << ": an early end used the overlay";
      // The refused case ends before the profile is read, although its overlay request had already
      // gone out.
      EXPECT_EQ(core_->Count("profile 0"), 0u) << c.name;
      continue;
    }
    EXPECT_FALSE(d->PolicyOwed) << c.name;
    EXPECT_EQ(d->Policy.Source, c.source) << c.name;
    // A file exists only where the doors gave a verified overlay; a failed fetch writes none.
    EXPECT_EQ(cached, c.overlay_ok) << c.name;
  }
}

TEST_F(Control, TheVerifiedOverlayIsCachedSignedAndReadBack) {
  core_->overlay = OkAnswer("2026.12.1");
  auto d = ctl_->Discover(0);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->Policy.Source, "signed-overlay");
  EXPECT_EQ(d->Policy.Revision, "2026.12.1");
  EXPECT_THAT(d->Provenance, ::testing::Contains(base::Sprintf(
                                 "split policy rev=2026.12.1 signed=2026-11-02T09:00:00Z (%d bytes), verified against "
                                 "the POLICY key",
                                 Artifact("2026.12.1").size())));
  auto file = base::ReadFile(ctl_->lkgPath());
  ASSERT_THAT(file, IsOk());
  auto held = base::json::Parse(*file);
  ASSERT_THAT(held, IsOk());
  // The artifact is stored unchanged beside its signature, so that it can be verified again
  // whenever it is read back.
  EXPECT_EQ(held->Find("body")->text(), Artifact("2026.12.1"));
  EXPECT_FALSE(held->Find("sig")->text().empty());

  // Needed because Bootstrap fails on a device without any door.
  SaveDoors(dir_, {Door("d1", "192.0.2.1", 443, {"issuer"})});
  auto b = ctl_->Bootstrap();
  ASSERT_THAT(b, IsOk());
  // These bytes are the size of the stored JSON file, whereas the discovery above counts the
  // artifact alone.
  EXPECT_THAT(b->Provenance, ::testing::Contains(base::Sprintf("last-known-good signed policy from %s (%d bytes)",
                                                               ctl_->lkgPath(), file->size())));
  EXPECT_EQ(b->Policy.Source, "signed-overlay");

  // Policy-later takes the held overlay and asks no door.
  core_->calls.clear();
  auto later = ctl_->DiscoverPolicyLater(0);
  ASSERT_THAT(later, IsOk());
  // PolicyOwed tells the caller that the held overlay was used and that a fetch is still to be
  // made.
  EXPECT_TRUE(later->PolicyOwed);
  EXPECT_EQ(core_->Count("overlay"), 0u);
  EXPECT_EQ(later->Policy.Revision, "2026.12.1");

  // A failed fetch falls back on the held one.
  core_->overlay = R"({"ok":false,"error":"no door could serve the split policy"})";
  auto failed = ctl_->Discover(0);
  ASSERT_THAT(failed, IsOk());
  EXPECT_THAT(failed->Provenance,
              ::testing::Contains("the split policy could not be fetched (no door could serve the split policy); the "
                                  "last known good one stands"));
  EXPECT_EQ(failed->Policy.Revision, "2026.12.1");
}

// The cache is trusted only as far as its signature: a body changed on disk, a signature by
// another key or a bare body (the old form of the file) is never the overlay, fresh or not.
TEST_F(Control, AHeldOverlayThatDoesNotVerifyIsNeverUsed) {
  // Gives the Bootstrap calls in the loop a door, so that they can succeed and show which policy
  // they chose.
  SaveDoors(dir_, {Door("d1", "192.0.2.1", 443, {"issuer"})});
  core_->overlay = OkAnswer("2026.12.1");
  ASSERT_THAT(ctl_->Discover(0), IsOk());
  const std::string good = base::ReadFile(ctl_->lkgPath()).value();

  std::string tampered = good;
  const std::string from = "77.88.0.0/18";
  // Same length and still valid JSON, so the file parses and only verification can refuse it.
  tampered.replace(tampered.find(from), from.size(), "77.88.0.0/17");
  std::vector<uint8_t> other_seed(32, 99);
  // A seed other than the fixture's gives a key that trust_ does not hold. The signature made with
  // it below is sound in itself, but no trusted key matches it.
  auto other = signing::Signer::New("k-other", base::ByteView(other_seed.data(), other_seed.size())).value();
  base::json::Value f = base::json::Value::Object();
  f.Add("body", base::json::Value::String(Artifact("2026.12.1")));
  f.Add("ok", base::json::Value::Bool(true));
  f.Add("sig", base::json::Value::String(other.Sign(Artifact("2026.12.1"), kStart.Add(-base::Hour)).value()));
  const std::string foreign_text = base::json::Marshal(f).value();

  struct Case {
    std::string name, file;
  } cases[] = {
      {"body changed", tampered},
      {"signed by another key", foreign_text},
      {"a bare body", Artifact("2026.12.1")},
  };
  // With the doors silent, the file on disk is the only place an overlay could come from.
  core_->overlay = R"({"ok":false,"error":"dark"})";
  for (const auto& c : cases) {
    ASSERT_THAT(base::WriteFile(ctl_->lkgPath(), c.file, 0600), IsOk());
    auto fresh = ctl_->Discover(0);
    ASSERT_THAT(fresh, IsOk()) << c.name;
    // A cache that does not verify costs the device the overlay, not the discovery, which goes on
    // with the floor.
    EXPECT_EQ(fresh->Policy.Source, "embedded-infra") << c.name;
    for (const auto& l : fresh->Provenance) EXPECT_THAT(l, ::testing::Not(HasSubstr("last known good"))) << c.name;
    auto later = ctl_->DiscoverPolicyLater(0);
    ASSERT_THAT(later, IsOk()) << c.name;
    // Nothing usable is held, so the fetch is tried at once instead of being left for later.
    EXPECT_FALSE(later->PolicyOwed) << c.name;
    auto b = ctl_->Bootstrap();
    ASSERT_THAT(b, IsOk()) << c.name;
    EXPECT_EQ(b->Policy.Source, "embedded-infra") << c.name;
    EXPECT_THAT(b->Provenance, ::testing::Contains("the cached policy does not validate and was ignored")) << c.name;
  }

  // A verified artifact that the overlay check refuses (a prefix outside the registry).
  core_->overlay = OkAnswer("2026.12.9", "8.8.8.0/24");
  // The signature is good, but the prefix is not acceptable. The silent fetch that follows must
  // find no overlay to fall back on, so a valid signature alone is not enough.
  ASSERT_THAT(ctl_->Discover(0), IsOk());
  core_->overlay = R"({"ok":false,"error":"dark"})";
  auto fresh = ctl_->Discover(0);
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->Policy.Source, "embedded-infra");

  // Reset removes the cache and resets the core.
  ASSERT_THAT(ctl_->Reset(), IsOk());
  EXPECT_FALSE(base::Stat(ctl_->lkgPath()));
  EXPECT_EQ(core_->Count("reset"), 1u);
}

TEST_F(Control, SettleReportsInLexicalOrder) {
  windowsfsm::ProofInput in;
  in.HandshakeUnixMs = 1700000000123;
  in.Rx = 5000;
  in.RxAtApply = 1000;
  in.Tx = 700;
  in.Probe.TLSOK = true;
  in.Probe.TLSMs = 42;
  in.Probe.LocalAddr = "10.8.0.2";
  in.Probe.Supported = true;

  struct Case {
    // The probes below are filled by position: TLS result, milliseconds, local address, DNS
    // result, host, milliseconds, supported, reason. A change in the order of the ProbeResult
    // fields would shift these values.
    std::string name;
    windowsfsm::ProbeResult probe;
    std::string report;
  } cases[] = {
      {"proved", in.Probe,
       R"({"dnsOk":false,"handshakeUnixMs":1700000000123,"localAddr":"10.8.0.2","rxAtApplyBytes":1000,"rxBytes":5000,"tlsMs":42,"tlsOk":true,"txBytes":700})"},
      {"not supported", {false, 0, "", false, "", 0, false, "no route"},
       R"({"dnsOk":false,"handshakeUnixMs":1700000000123,"localAddr":"","probeUnsupported":true,"probeWhy":"no route","rxAtApplyBytes":1000,"rxBytes":5000,"tlsMs":0,"tlsOk":false,"txBytes":700})"},
      {"tls failed with a lookup", {false, 9, "10.8.0.2", true, "example.test", 12, true, "handshake"},
       R"({"dnsHost":"example.test","dnsMs":12,"dnsOk":true,"handshakeUnixMs":1700000000123,"localAddr":"10.8.0.2","rxAtApplyBytes":1000,"rxBytes":5000,"tlsMs":9,"tlsOk":false,"tlsWhy":"handshake","txBytes":700})"},
  };
  // This answer sends Settle to Proved with a full report. Without a trial that can be read it
  // calls Handshaked, as the last part shows.
  core_->trial = R"({"proofRequired":true})";
  for (const auto& c : cases) {
    core_->calls.clear();
    in.Probe = c.probe;
    ASSERT_THAT(ctl_->Settle(in), IsOk()) << c.name;
    // Compares the report as text, so key order and optional keys count: the DNS host and time
    // appear only with a lookup, tlsWhy only for a supported probe that failed, and the probe keys
    // only when it is not supported.
    EXPECT_THAT(core_->calls, ElementsAre("proved " + c.report)) << c.name;
  }
  // The growth is measured from the time of applying: 5000 - 1000 = 4000 bytes received.
  EXPECT_TRUE(Has("proof reported: rx 1000 -> 5000 (+4000), tls=false, endToEnd=false; PROMOTED=true"));

  // A trial that does not parse is no error; Settle then reports the handshake time alone and
  // passes it on unchanged.
  core_->trial = "not json";
  core_->calls.clear();
  ASSERT_THAT(ctl_->Settle(in), IsOk());
  EXPECT_THAT(core_->calls, ElementsAre("handshaked 1700000000123"));
  EXPECT_TRUE(Has("settled on a handshake alone (the configuration already carries a verdict); publication "
                  "committed=false"));
}

}  // namespace control_test
}  // namespace numir::service
