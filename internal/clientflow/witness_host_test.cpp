// The second clock witness through the real door client, against doors of the local test
// control plane whose clocks are off.
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/clock.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/walk.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::clientflow {
namespace witness_host_test {

class ClockDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port_file = cp_dir_.Join("ports.json");
    peer_ = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
        "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", cp_dir_.path(), "--port-file",
        port_file});
    for (int i = 0; i < 200 && ports_.empty(); i++) {
      if (auto text = base::ReadFile(port_file)) {
        if (auto v = base::json::Parse(*text); v && v->Find("pin") && v->Find("ports")) {
          pin_ = v->Find("pin")->text();
          for (const auto& m : v->Find("ports")->members()) ports_[m.key] = int(m.value.Int64().value_or(0));
        }
      }
      if (ports_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ports_.empty()) GTEST_SKIP() << "tools/testcp did not start (needs python3 and python3-cryptography)";
  }
  door::Door Door(const std::string& scenario) {
    door::Door d;
    d.ID = scenario;
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = ports_.at(scenario);
    d.Proto = "tcp";
    d.TLSPin = pin_;
    return d;
  }
  // One walk that asks the first remaining door for its clock.
  void Ask(const std::vector<door::Door>& remaining) {
    auto [w, doors] = c_.access().newWalkCtx(base::Background(), "configuration", remaining);
    Identity id;
    id.ClientID = "c-1";
    c_.access().clockSecondWitness(w.get(), doors, id);
    w->done();
  }

  testutil::TempDir cp_dir_, dir_;
  std::unique_ptr<tlsclient::testing::Peer> peer_;
  std::string pin_;
  std::map<std::string, int> ports_;
  std::vector<std::string> lines_;
  Client c_{clientSettings{
      .Dir = dir_.path(), .RaceDisabled = true, .Log = [this](const std::string& l) { lines_.push_back(l); }}};
};

TEST_F(ClockDoors, AnAheadDoorIsOneWitnessAndADisagreeingOneAccusesNobody) {
  Ask({Door("clock-ahead")});
  ClockState s = c_.Clock();
  ASSERT_EQ(s.Doors.size(), 1u) << (lines_.empty() ? "" : lines_.back());
  EXPECT_EQ(s.Source, "server_time");
  EXPECT_LE(s.Doors[0].SkewS, -399);  // the door's clock is 400 s ahead: this device is behind
  EXPECT_GE(s.Doors[0].SkewS, -401);
  ASSERT_TRUE(s.Doors[0].BodySkewS);
  EXPECT_FALSE(s.Bad);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].starts_with("clock: door clock-ahead's own clock puts this device's clock behind by ")) << lines_[0];
  EXPECT_EQ(lines_[1], "clock: door clock-ahead was asked for its clock as a second witness (measured=true off=true)");

  lines_.clear();
  Ask({Door("clock-disagree")});
  s = c_.Clock();
  ASSERT_EQ(s.Doors.size(), 2u);
  EXPECT_EQ(s.Source, "server_disagree");
  for (const ClockWitness& w : s.Doors) EXPECT_EQ(w.Disagree, w.Door == "clock-disagree") << w.Door;
  EXPECT_FALSE(s.Bad);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "clock: door clock-disagree was asked for its clock as a second witness (measured=true off=false)");

  // A door that refuses the challenge gives the line with nothing measured.
  lines_.clear();
  door::Door wrong = Door("main");
  wrong.TLSPin = "sha256/" + std::string(43, 'A') + "=";
  Ask({wrong});
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "clock: door main was asked for its clock as a second witness (measured=false off=false)"}));
}

}  // namespace
}  // namespace numir::clientflow
