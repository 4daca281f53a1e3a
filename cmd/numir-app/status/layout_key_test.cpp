/*
 * Checks that the layout key ignores live counters and reacts to values that shape the page, and
 * pins the edges of the connect stages. One connected status serves as the base, and each case
 * changes a copy of it, so no case sees another's change.
 */
#include "cmd/numir-app/status/layout_key.h"

#include <functional>

#include <gtest/gtest.h>

namespace numir::app {
namespace layout_key_test {

windowsipc::Status connectedWithServers() {
  windowsipc::Status st;
  st.phase = "connected";
  st.sessionStartUnixMs = 1767225600000;
  st.rxBytes = 100;
  st.servers.emplace();
  st.servers->selected = "de-1";
  // One available and one unavailable location, so the key shows both flags and a case can flip
  // the second.
  st.servers->locations = {{"de-1", "DE", 1, true}, {"fr-1", "FR", 0, false}};
  st.servers->live = windowsipc::ServerPlace{"DE", 1};
  return st;
}

TEST(Layout, CountersAloneKeepTheKeyAndShapingValuesChangeIt) {
  windowsipc::Status base_st = connectedWithServers();
  layoutInput in;
  in.langMode = "system";
  in.themeMode = "dark";
  in.reachable = true;
  in.width = 960;
  in.height = 640;
  in.kind = kKindConnected;
  in.st = &base_st;
  const std::string key = layoutKey(in);
  // The full text pins the order and the separators. The empty article id and manifest version
  // show as "||", and the server part adds its own bars: selected id, count with countries, then
  // the live country.
  EXPECT_EQ(key, "0|0|system|dark|true|connected||false|u:||0|960x640|k1|false|0|false|false|0|false|rsfalse|"
                 "de-1|2,DEtrue,FRfalse|DE|true|n:");

  windowsipc::Status counters = base_st;
  // Traffic, counter time and handshake age change with nearly every status; if one entered the
  // key, the page would be rebuilt each time.
  counters.rxBytes = 1 << 30;
  counters.txBytes = 77;
  counters.countersAtUnixMs = 5;
  counters.handshakeAgeSec = 9;
  in.st = &counters;
  EXPECT_EQ(layoutKey(in), key);

  struct Case {
    std::string name;
    std::function<void(layoutInput&, windowsipc::Status&)> change;
  } cases[] = {
      {"phase", [](layoutInput&, windowsipc::Status& s) { s.phase = "recovering"; }},
      {"availability", [](layoutInput&, windowsipc::Status& s) { s.servers->locations[1].available = true; }},
      {"trying place", [](layoutInput&, windowsipc::Status& s) { s.servers->trying = windowsipc::ServerPlace{"FR", 0}; }},
      {"no server record", [](layoutInput&, windowsipc::Status& s) { s.servers.reset(); }},
      {"session start", [](layoutInput&, windowsipc::Status& s) { s.sessionStartUnixMs = 0; }},
      {"protected", [](layoutInput&, windowsipc::Status& s) { s.protected_ = true; }},
      {"size", [](layoutInput& i, windowsipc::Status&) { i.width = 961; }},
      {"notice", [](layoutInput& i, windowsipc::Status&) { i.noticeSig = "clock"; }},
      {"kind", [](layoutInput& i, windowsipc::Status&) { i.kind = kKindHeld; }},
      {"stage", [](layoutInput& i, windowsipc::Status&) { i.connectStage = 1; }},
      {"language", [](layoutInput& i, windowsipc::Status&) { i.langMode = "ru"; }},
  };
  for (const auto& c : cases) {
    windowsipc::Status s = base_st;
    layoutInput changed = in;
    // The copied input still points at the shared status, so it must be aimed at this case's copy
    // before the change runs; otherwise the status cases would leave the key as it was.
    changed.st = &s;
    c.change(changed, s);
    EXPECT_NE(layoutKey(changed), key) << c.name;
  }
}

TEST(Layout, ConnectStageBoundaries) {
  EXPECT_EQ(connectStage(8 * base::Second), 0);
  // One millisecond past 8 s is already stage 1, and one short of 60 s is still stage 1: the lower
  // edge belongs to stage 0 and the upper one to stage 2.
  EXPECT_EQ(connectStage(8001 * base::Millisecond), 1);
  EXPECT_EQ(connectStage(59999 * base::Millisecond), 1);
  EXPECT_EQ(connectStage(60 * base::Second), 2);
}

}  // namespace layout_key_test
}  // namespace numir::app
