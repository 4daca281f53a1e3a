// The filter dump carries a committed set whole: a platform loaded from it judges every packet
// as the one that installed it did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowswfp/fakefwp/dump.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"
#include "internal/windowswfp/guard.h"

namespace numir::windowswfp {
namespace {

using base::testing::IsOk;
using fakefwp::IP;
using fakefwp::Platform;

Packet Pk(Direction dir, const char* remote, uint8_t proto, uint16_t rport, uint64_t ifc, bool ours) {
  Packet p;
  p.Dir = dir;
  p.Remote = IP(remote);
  p.Local = p.Remote.Is6() ? IP("2001:db8:1::2") : IP("192.168.1.2");
  p.Protocol = proto;
  p.RemotePort = rport;
  p.LocalPort = 50000;
  p.ICMPType = proto == 1 ? 8 : proto == 58 ? 128 : 0;
  p.Interface = ifc;
  p.AppID = ours ? fakefwp::ServiceAppID() : std::vector<uint8_t>{'x'};
  return p;
}

TEST(FilterDump, ALoadedPlatformJudgesAsTheOneThatInstalled) {
  Platform installed;
  installed.SetProcess(1);
  auto eng = WinEngine::Open(Platform::Api(), false, false, "");
  ASSERT_THAT(eng, IsOk());
  Guard g(eng->get());
  Intent in = fakefwp::ConnectedIntent();
  in.AllowLAN = true;
  ASSERT_FALSE(g.Apply(in).Err);
  const std::string text = fakefwp::DumpCommitted(installed.Filters(), installed.SubLayers());

  Platform loaded;
  ASSERT_THAT(fakefwp::LoadDump(text, loaded), IsOk());
  EXPECT_EQ(fakefwp::DumpCommitted(loaded.Filters(), loaded.SubLayers()), text);

  // Each verdict of the set: the tunnel, the node (ours and another program's), a door, a
  // name server outside, the LAN, a direct prefix, the rest, both families, both ways.
  const uint64_t tun = in.TunnelLUID, phys = 0x2000;
  const Packet cases[] = {
      Pk(kOut, "203.0.113.9", 6, 443, tun, false),     Pk(kOut, "203.0.113.9", 6, 443, phys, false),
      Pk(kOut, "198.51.100.7", 17, 51820, phys, true), Pk(kOut, "198.51.100.7", 17, 51820, phys, false),
      Pk(kIn, "198.51.100.7", 17, 51820, phys, true),  Pk(kOut, "192.0.2.1", 6, 443, phys, false),
      Pk(kOut, "8.8.8.8", 17, 53, phys, false),         Pk(kOut, "192.168.1.1", 17, 53, phys, false),
      Pk(kOut, "192.168.1.1", 6, 80, phys, false),     Pk(kOut, "77.88.8.8", 1, 0, phys, false),
      Pk(kOut, "77.88.8.8", 17, 53, phys, false),       Pk(kOut, "2001:db8:ffff::9", 58, 0, phys, false),
      Pk(kIn, "2001:db8:ffff::9", 6, 443, phys, false), Pk(kOut, "2a02:6b8::1", 6, 443, phys, false),
  };
  int permitted = 0, blocked = 0;
  for (const Packet& p : cases) {
    fakefwp::FakeVerdict a = installed.Classify(p), b = loaded.Classify(p);
    EXPECT_EQ(a.Permitted, b.Permitted) << p.String();
    EXPECT_EQ(a.By, b.By) << p.String();
    (a.Permitted ? permitted : blocked)++;
  }
  // The table reaches both outcomes, so a load that lost every filter (all permitted) or
  // kept only blocks would show.
  EXPECT_GT(permitted, 3);
  EXPECT_GT(blocked, 3);
}

TEST(FilterDump, ABrokenDumpIsRefusedWithItsLine) {
  Platform installed;
  installed.SetProcess(1);
  auto eng = WinEngine::Open(Platform::Api(), false, false, "");
  ASSERT_THAT(eng, IsOk());
  Guard g(eng->get());
  ASSERT_FALSE(g.Apply(fakefwp::ConnectedIntent()).Err);
  const std::string text = fakefwp::DumpCommitted(installed.Filters(), installed.SubLayers());
  const std::string last_cond_cut = text.substr(0, text.rfind("cond "));

  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"a word that is not a record", "filters 1 2 3\n", "line 1: cannot read \"filters 1 2 3\""},
      {"a condition before any filter", "cond x\n", "line 1"},
      {"a bad key", "sublayer 123 1 1 1 -\n", "line 1"},
      {"conditions cut short", last_cond_cut, "the last filter's conditions are cut short"},
  };
  for (const Case& c : cases) {
    Platform p;
    auto st = fakefwp::LoadDump(c.text, p);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(p.Filters().empty()) << c.name;
  }
}

}  // namespace
}  // namespace numir::windowswfp
