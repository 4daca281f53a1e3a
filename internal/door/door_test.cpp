#include "internal/door/door.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/door/testutil_test.h"

namespace numir::door {
namespace door_test {

using testutil::FleetLine;
using testutil::FleetStore;
using testutil::MakeDoor;
using testutil::MakeSet;
using testutil::Pin;
using testutil::Signed;
using testutil::T;

const base::Time kNow = T("2026-03-01T12:00:00Z");

std::string ErrText(const base::Status& st) { return st ? std::string() : st.error().message(); }
template <class V>
std::string ErrText(const base::Result<V>& r) {
  return r ? std::string() : r.error().message();
}

TEST(Door, TextForms) {
  Door d = MakeDoor("d1", {"fleet", "issuer"}, "198.51.100.5");
  EXPECT_EQ(d.Key(), "v4/198.51.100.5/tcp/443");
  EXPECT_EQ(d.URL(), "https://198.51.100.5:443");
  EXPECT_EQ(d.RoleList(), "fleet+issuer");
  EXPECT_EQ(d.String(), "d1 fleet+issuer v4/198.51.100.5/tcp/443 node=- 2026-01-01T00:00:00Z..2027-01-01T00:00:00Z");
  EXPECT_TRUE(d.Serves("issuer"));
  EXPECT_FALSE(d.Serves("enrolment"));

  Door v6 = MakeDoor("d2", {"issuer", "enrolment", "fleet"}, "2001:db8::1", 8443, "");
  v6.NodeID = "n7";
  v6.NotBefore = T("2026-01-01T03:00:00+03:00");
  EXPECT_EQ(v6.Key(), "/2001:db8::1/tcp/8443");
  EXPECT_EQ(v6.URL(), "https://[2001:db8::1]:8443");
  EXPECT_EQ(v6.RoleList(), "enrolment+fleet+issuer");
  EXPECT_EQ(v6.String(),
            "d2 enrolment+fleet+issuer /2001:db8::1/tcp/8443 node=n7 2026-01-01T00:00:00Z..2027-01-01T00:00:00Z");

  auto ip = MakeDoor("m", {"fleet"}, "::ffff:192.0.2.1").IP();
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->Is4());
  EXPECT_EQ(ip->String(), "192.0.2.1");
  auto bad = MakeDoor("h", {"fleet"}, "door.numir.net").IP();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(door h address "door.numir.net" is not an IP address: )"))
      << bad.error().message();
}

TEST(Door, ValidateInOrder) {
  auto with = [](auto edit) {
    Door d = MakeDoor("d1", {"issuer"}, "198.51.100.5");
    edit(d);
    return d;
  };
  struct Case {
    Door d;
    std::string want;  // "" when valid
  } cases[] = {
      {with([](Door& d) { d.ID = ""; d.Roles.reset(); }),
       "door has no id; a door that cannot be named cannot be retired"},
      {with([](Door& d) { d.Roles = std::vector<Role>{}; }),
       "door d1 answers for no role; a door that says nothing about what may be asked through it is an open port "
       "with a pin on it"},
      {with([](Door& d) { d.Roles.reset(); }),
       "door d1 answers for no role; a door that says nothing about what may be asked through it is an open port "
       "with a pin on it"},
      {with([](Door& d) { d.Roles = std::vector<Role>{"issuer", "Fleet"}; }),
       R"(door d1 carries role "Fleet", which is not issuer, fleet or enrolment)"},
      {with([](Door& d) { d.Roles = std::vector<Role>{"fleet", "issuer", "fleet"}; }),
       R"(door d1 lists role "fleet" twice)"},
      {with([](Door& d) { d.Addr = "0.0.0.0"; }), "door d1 names no host"},
      {with([](Door& d) { d.Addr = "::"; d.Family = "v6"; }), "door d1 names no host"},
      {with([](Door& d) { d.Addr = "::ffff:0.0.0.0"; }), "door d1 names no host"},
      {with([](Door& d) { d.Addr = "127.0.0.1"; }), "door d1 addresses 127.0.0.1, which no remote device can reach"},
      {with([](Door& d) { d.Addr = "ff02::1"; d.Family = ""; }),
       "door d1 addresses ff02::1, which no remote device can reach"},
      {with([](Door& d) { d.Addr = "224.0.0.1"; }), "door d1 addresses 224.0.0.1, which no remote device can reach"},
      {with([](Door& d) { d.Addr = "::ffff:192.0.2.1"; d.Family = "v4"; }), ""},
      {with([](Door& d) { d.Addr = "::ffff:192.0.2.1"; d.Family = "v6"; }),
       R"(door d1 declares family "v6" and its address is v4)"},
      {with([](Door& d) { d.Addr = "2001:db8::1"; d.Family = "v4"; }),
       R"(door d1 declares family "v4" and its address is v6)"},
      {with([](Door& d) { d.Addr = "2001:db8::1"; d.Family = ""; }), ""},
      {with([](Door& d) { d.Family = ""; }), ""},
      {with([](Door& d) { d.Family = "ipv4"; }), R"(door d1 declares family "ipv4" and its address is v4)"},
      {with([](Door& d) { d.Port = 0; }), "door d1 carries port 0, which is not a port"},
      {with([](Door& d) { d.Port = 65536; }), "door d1 carries port 65536, which is not a port"},
      {with([](Door& d) { d.Port = 65535; }), ""},
      {with([](Door& d) { d.Port = 22; }),
       "door d1 names port 22 (ssh); management ports are not doors and granting one would put an interactive "
       "service inside the kill switch's exceptions"},
      {with([](Door& d) { d.Port = 23; }),
       "door d1 names port 23 (telnet); management ports are not doors and granting one would put an interactive "
       "service inside the kill switch's exceptions"},
      {with([](Door& d) { d.Port = 3389; }),
       "door d1 names port 3389 (rdp); management ports are not doors and granting one would put an interactive "
       "service inside the kill switch's exceptions"},
      {with([](Door& d) { d.Port = 5900; }),
       "door d1 names port 5900 (vnc); management ports are not doors and granting one would put an interactive "
       "service inside the kill switch's exceptions"},
      {with([](Door& d) { d.Proto = "TCP"; }),
       R"(door d1 carries protocol "TCP"; a door is an HTTPS endpoint and is reached over tcp)"},
      {with([](Door& d) { d.Proto = "udp"; }),
       R"(door d1 carries protocol "udp"; a door is an HTTPS endpoint and is reached over tcp)"},
      {with([](Door& d) { d.TLSPin = ""; }),
       R"(door d1: TLS pin "" must be of the form sha256/<base64>; a door with no pin is an address with no way to )"
       "tell who answers at it"},
      {with([](Door& d) { d.TLSPin = "sha256/"; }), R"(door d1: TLS pin "sha256/" decodes to 0 bytes, want 32)"},
      {with([](Door& d) { d.NotAfter = base::Time(); }),
       "door d1 has no expiry; a door that never ends cannot be retired, and a permanent exception to the kill "
       "switch is what D-X1-2 exists to remove"},
      {with([](Door& d) { d.NotAfter = T("2026-01-01T02:00:00+02:00"); }),
       "door d1 expires at 2026-01-01T00:00:00Z, at or before it becomes valid at 2026-01-01T00:00:00Z"},
      {with([](Door& d) { d.ServerName = "NOT VALIDATED HERE"; }), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(c.d.Validate()), c.want) << c.d.ID << " " << c.d.Addr << " " << c.d.Port;
  }
  // The address step wraps the parser's error.
  auto st = with([](Door& d) { d.Addr = "door.numir.net"; }).Validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(R"(door d1 address "door.numir.net" is not an IP address: )"));
  EXPECT_FALSE(st.error().causes().empty());
}

TEST(Door, LiveWithFiveMinuteMargin) {
  const base::Duration m = base::Minute;
  struct Case {
    base::Duration not_before;  // relative to now
    base::Duration not_after;
    bool live;
  } cases[] = {
      {-base::Hour, -4 * m, true},
      {-base::Hour, -5 * m, true},
      {-base::Hour, -6 * m, false},
      {4 * m, base::Hour, true},
      {5 * m, base::Hour, true},
      {6 * m, base::Hour, false},
      {-base::Hour, base::Hour, true},
  };
  for (const auto& c : cases) {
    Door d = MakeDoor("d", {"fleet"}, "198.51.100.1");
    d.NotBefore = kNow.Add(c.not_before);
    d.NotAfter = kNow.Add(c.not_after);
    EXPECT_EQ(d.Live(kNow), c.live) << c.not_before.String() << " " << c.not_after.String();
  }
}

TEST(Door, PinChecks) {
  struct Case {
    std::string pin;
    std::string want;
  } cases[] = {
      {Pin("x"), ""},
      {"sha256/", R"(TLS pin "sha256/" decodes to 0 bytes, want 32)"},
      {"sha256/AAAA", R"(TLS pin "sha256/AAAA" decodes to 3 bytes, want 32)"},
      {"sha1/" + Pin("x").substr(7),
       "TLS pin \"sha1/" + Pin("x").substr(7) +
           "\" must be of the form sha256/<base64>; a door with no pin is an address with no way to tell who answers "
           "at it"},
      {"SHA256/" + Pin("x").substr(7),
       "TLS pin \"SHA256/" + Pin("x").substr(7) +
           "\" must be of the form sha256/<base64>; a door with no pin is an address with no way to tell who answers "
           "at it"},
      {"sha256/abc", R"(TLS pin "sha256/abc" is not base64: illegal base64 data at input byte 0)"},
      {"sha256/" + Pin("x").substr(7, 43), ""},  // placeholder replaced below
  };
  cases[6].pin = "sha256/" + Pin("x").substr(7, 43);  // padding dropped
  cases[6].want = "TLS pin \"" + cases[6].pin + "\" is not base64: illegal base64 data at input byte 40";
  for (const auto& c : cases) EXPECT_EQ(ErrText(ValidatePin(c.pin)), c.want) << c.pin;
}

TEST(Door, ServerNameChecks) {
  const std::string reserved_tail =
      " and can never resolve; that is the defect R-NATIVE-CAMO-2 removed from the carrier, not a fix for it";
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"", ""},
      {"cdn.numir-edge.net", ""},
      {"cdn.numir-edge.net.", ""},
      {"a_b.numir-edge.net", ""},
      {"x.co", ""},
      {std::string(254, 'a'), "serverName \"" + std::string(254, 'a') + "\" is longer than a DNS name may be"},
      {"https://cdn.numir.net", R"(serverName "https://cdn.numir.net" carries a scheme, a port or a path; it must be a host name)"},
      {"cdn.numir.net:443", R"(serverName "cdn.numir.net:443" carries a scheme, a port or a path; it must be a host name)"},
      {"cdn numir.net", R"(serverName "cdn numir.net" carries a scheme, a port or a path; it must be a host name)"},
      {"cdn\\numir.net", R"(serverName "cdn\\numir.net" carries a scheme, a port or a path; it must be a host name)"},
      {"cdn\tnumir.net", R"(serverName "cdn\tnumir.net" carries a scheme, a port or a path; it must be a host name)"},
      {"192.0.2.1",
       R"(serverName "192.0.2.1" is an IP address; RFC 6066 forbids an address in server_name, and a door that sent one would be easier to find than one that sends none)"},
      {"Cdn.numir.net", R"(serverName "Cdn.numir.net" is not lowercase; a name is compared byte for byte on the wire)"},
      {"Bad..name", R"(serverName "Bad..name" is not lowercase; a name is compared byte for byte on the wire)"},
      {"localhost", R"(serverName "localhost" is a single label and cannot resolve publicly)"},
      {"numir.", R"(serverName "numir." is a single label and cannot resolve publicly)"},
      {"numir.net..", R"(serverName "numir.net.." has an empty or over-long label)"},
      {".numir.net", R"(serverName ".numir.net" has an empty or over-long label)"},
      {std::string(64, 'a') + ".net", "serverName \"" + std::string(64, 'a') + ".net\" has an empty or over-long label"},
      {std::string(63, 'a') + ".net", ""},
      {"cdn*.numir.net", R"(serverName "cdn*.numir.net" contains '*', which is not a host-name character)"},
      {"caf\xc3\xa9.numir.net", "serverName \"caf\xc3\xa9.numir.net\" contains '\xc3\xa9', which is not a host-name character"},
      {"x.numir.test", "serverName \"x.numir.test\" ends in a reserved suffix" + reserved_tail},
      {"x.example", "serverName \"x.example\" ends in a reserved suffix" + reserved_tail},
      {"x.invalid", "serverName \"x.invalid\" ends in a reserved suffix" + reserved_tail},
      {"x.localhost", "serverName \"x.localhost\" ends in a reserved suffix" + reserved_tail},
      {"printer.local.", "serverName \"printer.local.\" ends in a reserved suffix" + reserved_tail},
      {"hidden.onion", "serverName \"hidden.onion\" ends in a reserved suffix" + reserved_tail},
      {"a.example.com", "serverName \"a.example.com\" is under a reserved second-level name" + reserved_tail},
      {"example.net", "serverName \"example.net\" is under a reserved second-level name" + reserved_tail},
      {"b.example.org.", "serverName \"b.example.org.\" is under a reserved second-level name" + reserved_tail},
      {"example.community", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(ValidateServerName(c.name)), c.want) << c.name;
}

TEST(Door, PathsAuthorityChecks) {
  struct Case {
    std::string addr;
    int64_t port;
    std::string pin;
    std::string want;
  } cases[] = {
      {"paths.numir.net", 443, Pin("p"), ""},
      {"198.51.100.1", 65535, "sha256/123456789", ""},
      {"", 443, Pin("p"), "paths authority has no address"},
      {"paths.numir.net/x", 443, Pin("p"), R"(paths authority address "paths.numir.net/x" is not a bare host)"},
      {"paths.numir.net?q", 443, Pin("p"), R"(paths authority address "paths.numir.net?q" is not a bare host)"},
      {"paths.numir.net#f", 443, Pin("p"), R"(paths authority address "paths.numir.net#f" is not a bare host)"},
      {"paths .net", 443, Pin("p"), R"(paths authority address "paths .net" is not a bare host)"},
      {"paths\r\n", 443, Pin("p"), R"(paths authority address "paths\r\n" is not a bare host)"},
      {"paths.numir.net", 0, Pin("p"), "paths authority port 0 is out of range"},
      {"paths.numir.net", 65536, Pin("p"), "paths authority port 65536 is out of range"},
      {"paths.numir.net", 443, "sha256/12345678", R"(paths authority pin "sha256/12345678" is not an SPKI pin)"},
      {"paths.numir.net", 443, "sha1/1234567890abc", R"(paths authority pin "sha1/1234567890abc" is not an SPKI pin)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(ValidatePathsAuthority(c.addr, c.port, c.pin, 0)), c.want) << c.addr << " " << c.port;
  }
}

TEST(Set, ViewsOrderAndIndependence) {
  Door a = MakeDoor("b", {"fleet"}, "198.51.100.2");
  a.NodeID = "n1";
  Door b = MakeDoor("a", {"issuer", "fleet"}, "198.51.100.1");
  b.NodeID = "n1";
  Door c = MakeDoor("c", {"issuer"}, "198.51.100.3");
  Door expired = MakeDoor("0", {"issuer", "fleet"}, "198.51.100.9");
  expired.NotAfter = T("2026-02-01T00:00:00Z");
  Door dup_id = MakeDoor("a", {"issuer"}, "198.51.100.4", 443, "");
  Set s = MakeSet({a, b, c, expired, dup_id});

  auto ids = [](const std::vector<Door>& doors) {
    std::vector<std::string> out;
    for (const auto& d : doors) out.push_back(d.ID + "@" + d.Key());
    return out;
  };
  EXPECT_EQ(ids(s.Live(kNow)), (std::vector<std::string>{"a@/198.51.100.4/tcp/443", "a@v4/198.51.100.1/tcp/443",
                                                         "b@v4/198.51.100.2/tcp/443", "c@v4/198.51.100.3/tcp/443"}));
  EXPECT_EQ(ids(s.LiveFor("fleet", kNow)),
            (std::vector<std::string>{"a@v4/198.51.100.1/tcp/443", "b@v4/198.51.100.2/tcp/443"}));
  EXPECT_EQ(s.Independence(kNow), 3);  // node:n1, addr:198.51.100.3, addr:198.51.100.4
  EXPECT_EQ(s.IndependentFor("fleet", kNow), 1);
  EXPECT_EQ(s.IndependentFor("issuer", kNow), 3);
  EXPECT_EQ(s.IndependentFor("enrolment", kNow), 0);
  ASSERT_TRUE(s.ByID("a"));
  EXPECT_EQ(s.ByID("a")->Addr, "198.51.100.1");  // the first with that id
  EXPECT_FALSE(s.ByID("zz"));
  EXPECT_EQ(s.Position(), (lineage::Position{FleetLine(), 1}));
  EXPECT_EQ(s.RefreshAfter(), T("2026-03-02T00:00:00Z"));
  EXPECT_EQ(s.SurvivalUntil(), T("2026-03-03T00:00:00Z"));
}

// Verify's own steps before the signature, and the structural check, in order.
TEST(Verify, RefusesBeforeTheSignature) {
  signing::TrustStore trust = FleetStore();
  auto base = [] { return MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1")}); };
  auto with = [&](auto edit) {
    Set s = base();
    edit(s);
    return s;
  };
  std::vector<Door> many;
  for (int i = 0; i < 513; ++i) {
    many.push_back(MakeDoor(base::Sprintf("d%03d", i), {"fleet"}, base::Sprintf("10.%d.%d.1", i / 256, i % 256)));
  }
  const std::string unsigned_sig = "door set signature: signing: malformed signature document: empty file";
  struct Case {
    std::string name;
    Set s;
    std::string want;
  } cases[] = {
      {"kind", with([](Set& s) { s.Kind = "numir.fleet.doorsets"; }),
       R"(door set has kind="numir.fleet.doorsets" schemaVersion=1)"},
      {"schema", with([](Set& s) { s.SchemaVersion = 2; }), R"(door set has kind="numir.fleet.doorset" schemaVersion=2)"},
      {"cluster", with([](Set& s) { s.ClusterID = ""; }), "door set has no cluster id"},
      {"lineage", with([](Set& s) { s.Lineage.Instance = ""; }),
       "door set lineage is not usable: lineage has no instance; an epoch with no instance cannot be distinguished "
       "from a second issuer that claimed the same epoch"},
      {"lineage cluster", with([](Set& s) { s.Lineage.ClusterID = "c2"; }),
       R"(door set is for cluster "c1" but its lineage names "c2")"},
      {"node authority", with([](Set& s) { s.Lineage.Authority = "node:n1"; }),
       R"(door set is published under the line owned by "node:n1"; the bootstrap surface belongs to the fleet )"
       "authority, because a node that could publish its own door could keep itself permitted after the fleet "
       "retired it"},
      {"no authority", with([](Set& s) { s.Lineage.Authority = ""; }),
       R"(door set is published under the line owned by "-"; the bootstrap surface belongs to the fleet )"
       "authority, because a node that could publish its own door could keep itself permitted after the fleet "
       "retired it"},
      {"revision", with([](Set& s) { s.Revision = 0; }), "door set revision 0 is reserved for 'never issued'"},
      {"no expiry", with([](Set& s) { s.ExpiresAt = base::Time(); }),
       "door set has no usable expiry; a permitted set that never expires is a permanent hole"},
      {"expiry not after issue", with([](Set& s) { s.ExpiresAt = s.IssuedAt; }),
       "door set has no usable expiry; a permitted set that never expires is a permanent hole"},
      {"no doors", with([](Set& s) { s.Doors.reset(); }),
       "door set lists no doors; a device that adopted it could never be repaired again"},
      {"empty doors", with([](Set& s) { s.Doors = std::vector<Door>{}; }),
       "door set lists no doors; a device that adopted it could never be repaired again"},
      {"513 doors", with([&](Set& s) { s.Doors = many; }), "door set lists 513 doors; the bound is 512"},
      {"512 doors", with([&](Set& s) { s.Doors = std::vector<Door>(many.begin(), many.begin() + 512); }), unsigned_sig},
      {"bad door", with([](Set& s) { s.Doors->push_back(MakeDoor("d2", {"fleet"}, "198.51.100.2", 22)); }),
       "door d2 names port 22 (ssh); management ports are not doors and granting one would put an interactive "
       "service inside the kill switch's exceptions"},
      {"duplicate id", with([](Set& s) { s.Doors->push_back(MakeDoor("d1", {"fleet"}, "198.51.100.2")); }),
       "door d1 appears twice in one set"},
      {"duplicate key", with([](Set& s) { s.Doors->push_back(MakeDoor("d2", {"issuer"}, "198.51.100.1")); }),
       "doors d1 and d2 name the same tuple v4/198.51.100.1/tcp/443; one tuple is one grant and two rules for it "
       "make the kernel's readback disagree with the intended set"},
      {"same tuple written two ways",
       with([](Set& s) { s.Doors->push_back(MakeDoor("d2", {"issuer"}, "198.51.100.1", 443, "")); }), unsigned_sig},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ErrText(Verify(&c.s, &trust, kNow, {}, nullptr)), c.want) << c.name;
  }

  EXPECT_EQ(ErrText(Verify(nullptr, &trust, kNow, {}, nullptr)), "no door set");
  Set s = base();
  EXPECT_EQ(ErrText(Verify(&s, nullptr, kNow, {}, nullptr)),
            "no fleet trust bundle; an unverified door set is a list of addresses an attacker chose, each with a pin "
            "they also chose");
}

TEST(Verify, SignedSetVerifiesAndKeepsItsNamesAndPaths) {
  signing::TrustStore trust = FleetStore();
  Door d1 = MakeDoor("d2", {"fleet", "issuer"}, "198.51.100.2");
  d1.ServerName = "cdn.numir-edge.net";
  Door d2 = MakeDoor("d1", {"fleet"}, "2001:db8::1", 443, "v6");
  Set s = MakeSet({d1, d2}, 5);
  s.PathsAuthority = {{"paths.numir.net", 443, Pin("p"), 3}};
  s.PathsTrust = {'{', '}'};
  s = Signed(s);
  ASSERT_EQ(s.doors()[0].ID, "d1");  // Sign orders the doors in place
  const Set signed_copy = s;

  auto v = Verify(&s, &trust, kNow, {}, nullptr);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Verdict, lineage::Advance);
  EXPECT_EQ(v->Why, "first lineage adopted at bootstrap");
  EXPECT_EQ(v->SignerID, "f-active");
  EXPECT_EQ(v->State, deadline::Fresh);
  EXPECT_TRUE(v->NamesVerified);
  EXPECT_TRUE(v->PathsVerified);
  EXPECT_EQ(v->Digest, signed_copy.Digest());
  EXPECT_EQ(v->Set, signed_copy);
  EXPECT_EQ(s, signed_copy);

  // Past its expiry it still verifies, as due for refresh.
  Set late = signed_copy;
  auto due = Verify(&late, &trust, T("2026-03-02T06:00:00Z"), {}, nullptr);
  ASSERT_TRUE(due) << due.error().message();
  EXPECT_EQ(due->State, deadline::RefreshDue);
}

TEST(Verify, EachSignatureCoversItsOwnRegion) {
  Door d = MakeDoor("d1", {"fleet"}, "198.51.100.1");
  d.ServerName = "cdn.numir-edge.net";
  Set s = MakeSet({d, MakeDoor("d2", {"issuer"}, "198.51.100.2")});
  s.PathsAuthority = {{"paths.numir.net", 443, Pin("p"), 0}};
  s = Signed(s);

  struct Bytes3 {
    std::string base, names, paths;
  };
  auto bytes = [](const Set& x) {
    return Bytes3{*x.SigningBytes(), *x.NameSigningBytes(), *x.PathsSigningBytes()};
  };
  const Bytes3 before = bytes(s);
  EXPECT_EQ(before.base.size(), 55u);
  EXPECT_EQ(before.names.size(), 61u);
  EXPECT_EQ(before.paths.size(), 61u);
  EXPECT_TRUE(before.base.starts_with("numir.fleet.doorset.v1\n"));
  EXPECT_TRUE(before.names.starts_with("numir.fleet.doorset.names.v1\n"));
  EXPECT_TRUE(before.paths.starts_with("numir.fleet.doorset.paths.v1\n"));

  struct Case {
    std::string name;
    void (*edit)(Set&);
    bool base, names, paths;  // which bytes change
  } cases[] = {
      {"server name", [](Set& x) { (*x.Doors)[0].ServerName = "other.numir-edge.net"; }, false, true, false},
      {"paths authority", [](Set& x) { x.PathsAuthority[0].Generation = 9; }, false, false, true},
      {"paths trust", [](Set& x) { x.PathsTrust = {'{', '}'}; }, false, false, true},
      {"signatures", [](Set& x) { x.Signature = {'x'}; x.NameSignature.clear(); x.PathsSignature = {'y'}; }, false,
       false, false},
      {"door order", [](Set& x) { std::swap((*x.Doors)[0], (*x.Doors)[1]); }, false, false, false},
      {"comment", [](Set& x) { (*x.Doors)[1].Comment = "note"; }, true, true, true},
      {"signer id", [](Set& x) { x.SignerID = "f-next"; }, true, true, true},
      {"kind and schema are forced", [](Set& x) { x.Kind = "other"; x.SchemaVersion = 9; }, false, false, false},
      {"transition", [](Set& x) { x.LineageTransitions.push_back(lineage::Transition{}); }, true, true, true},
  };
  for (const auto& c : cases) {
    Set x = s;
    c.edit(x);
    Bytes3 after = bytes(x);
    EXPECT_EQ(after.base != before.base, c.base) << c.name;
    EXPECT_EQ(after.names != before.names, c.names) << c.name;
    EXPECT_EQ(after.paths != before.paths, c.paths) << c.name;
  }
}

// Verification cleans names and paths that did not verify; the digest does not move and
// a refused set is left as it was given.
TEST(Verify, CleaningAndRefusalLeaveTheRightSet) {
  signing::TrustStore trust = FleetStore();
  Door d = MakeDoor("d1", {"fleet"}, "198.51.100.1");
  d.ServerName = "cdn.numir-edge.net";
  Set s = MakeSet({d, MakeDoor("d2", {"issuer"}, "198.51.100.2")});
  s.PathsAuthority = {{"paths.numir.net", 443, Pin("p"), 0}};
  s.PathsTrust = {'{', '}'};
  s = Signed(s);

  Set renamed = s;
  (*renamed.Doors)[0].ServerName = "evil.numir-edge.net";
  renamed.PathsAuthority[0].Port = 8443;
  const std::string digest = renamed.Digest();
  auto v = Verify(&renamed, &trust, kNow, {}, nullptr);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->NamesVerified);
  EXPECT_FALSE(v->PathsVerified);
  for (const Door& x : v->Set.doors()) EXPECT_EQ(x.ServerName, "");
  EXPECT_TRUE(v->Set.NameSignature.empty());
  EXPECT_TRUE(v->Set.PathsAuthority.empty());
  EXPECT_TRUE(v->Set.PathsTrust.empty());
  EXPECT_TRUE(v->Set.PathsSignature.empty());
  EXPECT_FALSE(v->Set.Signature.empty());
  EXPECT_EQ(v->Digest, digest);
  EXPECT_EQ(v->Set.Digest(), digest);
  EXPECT_EQ(renamed, v->Set);  // the caller's set is the cleaned one

  // Refused late (dead window): nothing of the caller's set is cleaned.
  Set dead = s;
  (*dead.Doors)[0].ServerName = "evil.numir-edge.net";
  const Set given = dead;
  auto refused = Verify(&dead, &trust, T("2026-03-04T00:00:00Z"), {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("door set revision 1 is past its survival deadline: DEAD: "))
      << refused.error().message();
  EXPECT_EQ(dead, given);
}

TEST(Verify, RefusesAfterTheSignature) {
  signing::TrustStore trust = FleetStore();
  Set good = Signed(MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1")}, 4, FleetLine(2, "inst-2")));

  Set expired_doors = MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1"), MakeDoor("d2", {"fleet"}, "198.51.100.2")});
  for (Door& d : *expired_doors.Doors) d.NotAfter = T("2026-02-01T00:00:00Z");
  expired_doors = Signed(expired_doors);

  Set by_other = good;
  {  // f-next signs while the set names f-active
    auto doc = testutil::KeyNamed("f-next").Sign(*good.SigningBytes(), T("2026-03-01T00:00:00Z"));
    ASSERT_TRUE(doc);
    by_other.Signature = base::Bytes(doc->begin(), doc->end());
  }

  lineage::Floor at_one;
  at_one.Position = lineage::Position{FleetLine(1, "inst-1"), 9};
  at_one.HighestEpochSeen = 1;
  at_one.SeenInstances[1] = "inst-1";
  lineage::Floor at_two = at_one;
  at_two.Position = lineage::Position{FleetLine(2, "inst-2"), 9};
  at_two.HighestEpochSeen = 2;
  at_two.SeenInstances[2] = "inst-2";

  Set migrating = good;
  lineage::Transition t;
  t.SchemaVersion = 1;
  t.Kind = std::string(lineage::kTransitionKind);
  t.ClusterID = "c1";
  t.FromEpoch = 1;
  t.FromInstance = "inst-1";
  t.ToEpoch = 2;
  t.ToInstance = "inst-2";
  t.Reason = "rotation";
  t.IssuedAt = T("2026-02-01T00:00:00Z");
  migrating.LineageTransitions = {t};
  migrating = Signed(migrating);

  struct Case {
    std::string name;
    Set s;
    base::Time now;
    lineage::Floor floor;
    lineage::Verifier verify;
    std::string want;  // "" accepted; a prefix otherwise
  } cases[] = {
      {"not yet valid", good, T("2026-02-28T23:58:00Z"), lineage::Floor{}, nullptr,
       "door set revision 4 is not valid until 2026-03-01T00:00:00Z"},
      {"inside the clock skew", good, T("2026-02-28T23:59:00Z"), lineage::Floor{}, nullptr, ""},
      {"wrong signer", by_other, kNow, lineage::Floor{}, nullptr, R"(the door set names signer "f-active" but is signed by "f-next")"},
      {"unknown key", Signed(good, "f-other"), kNow, lineage::Floor{}, nullptr,
       "door set signature: signing: unknown key id: f-other"},
      {"no live door", expired_doors, kNow, lineage::Floor{}, nullptr,
       "door set revision 1 contains 2 doors and none of them is valid now; adopting it would leave this device with "
       "no way to be repaired"},
      {"below the floor", good, kNow, at_two, nullptr,
       "door set revision 4 refused by the durable floor (downgrade): publication counter 4 is below this device's "
       "floor 9"},
      {"migration without a verifier", migrating, kNow, at_one, nullptr,
       "door set revision 4 refused by the durable floor (unauthorised-migration): transition 0 (1 \u2192 2): no "
       "lineage-transition verifier was supplied, so the succession 1 \u2192 2 cannot be checked; refusing rather than assuming"},
      {"migration with a verifier", migrating, kNow, at_one, [](const lineage::Transition&) { return base::Ok(); },
       ""},
      {"zero floor takes any line", migrating, kNow, lineage::Floor{}, nullptr, ""},
  };
  for (auto& c : cases) {
    auto v = Verify(&c.s, &trust, c.now, c.floor, c.verify);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().message().starts_with(c.want)) << c.name << ": " << v.error().message();
  }
  Set m = migrating;
  auto v = Verify(&m, &trust, kNow, at_one, [](const lineage::Transition&) { return base::Ok(); });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Verdict, lineage::Migration);
}

TEST(Sign, RefusesWhatTheDeviceWouldClean) {
  auto named = [](std::string name) {
    Door d = MakeDoor("d1", {"fleet"}, "198.51.100.1");
    d.ServerName = std::move(name);
    return MakeSet({d});
  };
  Set bad_paths = MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1")});
  bad_paths.PathsAuthority = {{"paths.numir.net", 443, "sha256/short", 0}};
  Set bad_trust = MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1")});
  bad_trust.PathsTrust = {'{'};
  Set structural = MakeSet({});
  struct Case {
    std::string name;
    Set s;
    std::string want;
  } cases[] = {
      {"name", named("door.example.com"),
       R"(refusing to sign: door d1: serverName "door.example.com" is under a reserved second-level name and can )"
       "never resolve; that is the defect R-NATIVE-CAMO-2 removed from the carrier, not a fix for it"},
      {"paths authority", bad_paths, R"(refusing to sign: paths authority pin "sha256/short" is not an SPKI pin)"},
      {"paths trust", bad_trust, "refusing to sign: the paths trust store is not JSON"},
      {"structure", structural, "door set lists no doors; a device that adopted it could never be repaired again"},
  };
  auto signer = testutil::KeyNamed("f-active");
  for (auto& c : cases) EXPECT_EQ(ErrText(c.s.Sign(signer, kNow)), c.want) << c.name;

  // A clean set gets no names or paths signature it does not need.
  Set plain = Signed(MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1")}));
  EXPECT_FALSE(plain.Signature.empty());
  EXPECT_TRUE(plain.NameSignature.empty());
  EXPECT_TRUE(plain.PathsSignature.empty());
  EXPECT_EQ(plain.SignerID, "f-active");
}

TEST(Set, JsonMembersInOrder) {
  Door d = MakeDoor("d1", {"fleet"}, "198.51.100.1");
  d.Roles.reset();
  Set s = MakeSet({d});
  s.Doors.reset();
  auto text = base::json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"schemaVersion":1,"kind":"numir.fleet.doorset","clusterId":"c1","lineage":{"clusterId":"c1",)"
            R"("issuerEpoch":1,"instance":"inst-1","authority":"fleet:eu"},"revision":1,)"
            R"("issuedAt":"2026-03-01T00:00:00Z","expiresAt":"2026-03-02T00:00:00Z","doors":null,"signerId":""})");
  s.Doors = std::vector<Door>{d};
  (*s.Doors)[0].NodeID = "n1";
  (*s.Doors)[0].Comment = "c";
  auto with_door = base::json::Marshal(s);
  ASSERT_TRUE(with_door);
  EXPECT_NE(with_door->find(R"("doors":[{"id":"d1","roles":null,"nodeId":"n1","family":"v4","addr":"198.51.100.1",)"
                            R"("port":443,"proto":"tcp","tlsPin":")" +
                            Pin("d1") +
                            R"(","notBefore":"2026-01-01T00:00:00Z","notAfter":"2027-01-01T00:00:00Z","comment":"c"}])"),
            std::string::npos)
      << *with_door;
}

}  // namespace
}  // namespace numir::door
