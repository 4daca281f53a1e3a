// A step of the wall clock, an hour either way, changes none of the client's allowances, waits
// and schedules: they are measured on the monotonic clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/time.h"
#include "mobile/placereturn.h"
#include "mobile/servers.h"
#include "mobile/tunnel.h"

namespace numir::mobile {
namespace clock_test {

const base::Duration kS = base::Second, kMs = base::Millisecond;

// The wall clock alone jumps by d, as an adjustment of it would.
void Jump(base::ManualClock& clock, base::Duration d) {
  if (d != base::Duration{}) clock.SetWall(clock.Now().Add(d));
}

struct downNtls : ntlsLink {
  bool Up() override { return false; }
  bool Proven() override { return false; }
  bool FirstPassExhausted() override { return false; }
  std::string FirstPassReport() override { return ""; }
  std::string Remote() override { return "192.0.2.7:443"; }
  std::string LocalAddr() override { return "127.0.0.1:40011"; }
  std::string StatusJSON() override { return "{}"; }
  base::Status Close() override { return base::Ok(); }
};

struct silentAdapter : adapterLink {
  std::string Reached() override { return ""; }
  std::string FailureReason() override { return ""; }
  std::string LocalAddr() override { return "127.0.0.1:40012"; }
  bool Up() override { return false; }
  std::string StatusJSON() override { return "{}"; }
  base::Status Close() override { return base::Ok(); }
};

// A tunnel on the clock whose carrier the maker raises; what the tunnel says of it at each
// moment after the raising, the wall clock jumping after the first second.
std::vector<std::string> CarrierVerdicts(base::ManualClock& clock, base::Duration jump,
                                         std::function<std::shared_ptr<outerCarrier>()> make,
                                         std::vector<base::Duration> at) {
  auto t = NewTunnel("numirclock", nullptr, &clock);
  t->SetCarrierStarterForTesting(
      [&](std::string_view) -> base::Result<std::shared_ptr<outerCarrier>> { return make(); });
  std::vector<std::string> seen;
  if (auto st = t->StartOuterJSON(R"({"kind":"fake","profileId":"p1"})"); !st) {
    seen.push_back(st.error().message());
    return seen;
  }
  base::Duration was{};
  for (base::Duration d : at) {
    clock.Advance(d - was);
    was = d;
    if (d == kS) Jump(clock, jump);
    seen.push_back(base::Sprintf("%s: pending=%v %q", d.String(), t->OuterPending(), t->OuterDoomed()));
  }
  return seen;
}

struct Case {
  const char* name;
  std::function<std::vector<std::string>(base::ManualClock&, base::Duration)> run;
};

TEST(WallClockStep, NoAllowanceWaitOrScheduleMoves) {
  const Case cases[] = {
      {"an ntls carrier's allowance",
       [](base::ManualClock& clock, base::Duration jump) {
         return CarrierVerdicts(
             clock, jump,
             [&] {
               return std::make_shared<ntlsCarrier>(std::make_unique<downNtls>(), clock.Monotonic(), 1,
                                                    nullptr, nullptr);
             },
             {kS, 3999 * kMs, 4000 * kMs});
       }},
      {"an adapter carrier's allowance",
       [](base::ManualClock& clock, base::Duration jump) {
         return CarrierVerdicts(
             clock, jump,
             [&] { return std::make_shared<adapterCarrier>(std::make_shared<silentAdapter>(), clock.Monotonic()); },
             {kS, 2499 * kMs, 2500 * kMs});
       }},
      {"the place-return schedule",
       [](base::ManualClock& clock, base::Duration jump) {
         auto st = std::make_shared<placeReturnState>();
         std::vector<std::function<void()>> tasks;
         placeReturnHooks h;
         h.jitterKey = "salt-1|place-return";
         h.check = [] { return std::string(kPlaceFailed); };
         h.background = [&](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
         const placeSituation away{"node-b", "wifi:abc", "loc_de_1", false};
         std::vector<std::string> seen;
         auto step = [&] {
           placeReturnView v;
           v.state = "fallback";
           placeReturnStep(st, v, away, clock.Monotonic(), h);  // as the flow passes it
           seen.push_back(base::Sprintf("check in %d s, checking=%v", v.checkInS, v.checking));
           return v.checkInS;
         };
         int64_t first = step();
         clock.Advance(10 * kS);
         Jump(clock, jump);
         (void)step();
         clock.Advance((first - 11) * kS);
         (void)step();
         clock.Advance(kS);
         (void)step();
         for (auto& fn : tasks) fn();
         return seen;
       }},
      {"the door-check sweep's settle waits",
       [](base::ManualClock& clock, base::Duration jump) {
         serversDirState st;
         serversCtx moving, connected;
         moving.phase = "moving";
         connected.phase = "connected";
         std::vector<std::string> seen;
         st.observe("t=wifi;w=a", clock.Monotonic(), moving);  // as the sweep and the view pass it
         clock.Advance(kS);
         st.observe("t=wifi;w=b", clock.Monotonic(), connected);
         clock.Advance(500 * kMs);
         Jump(clock, jump);
         seen.push_back(st.settleWait(clock.Monotonic(), connected).String());
         clock.Advance(kS);
         seen.push_back(st.settleWait(clock.Monotonic(), connected).String());
         clock.Advance(2 * kS);
         seen.push_back(st.settleWait(clock.Monotonic(), connected).String());
         return seen;
       }},
      {"the handshake's age",
       [](base::ManualClock& clock, base::Duration jump) {
         handshakeAge age;
         std::vector<std::string> seen;
         const base::Time stamp = clock.Now().Add(-5 * kS);
         seen.push_back(age.Of(stamp, clock).String());
         clock.Advance(kS);
         Jump(clock, jump);
         seen.push_back(age.Of(stamp, clock).String());
         clock.Advance(kS);
         seen.push_back(age.Of(stamp, clock).String());
         // A new handshake after the step, stamped by the wall clock as it now reads.
         const base::Time fresh = clock.Now();
         clock.Advance(2 * kS);
         seen.push_back(age.Of(fresh, clock).String());
         return seen;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](base::Duration jump) {
      base::ManualClock clock;
      return c.run(clock, jump);
    };
    const std::vector<std::string> want = run(base::Duration{});
    ASSERT_FALSE(want.empty());
    for (base::Duration jump : {base::Hour, -base::Hour}) {
      SCOPED_TRACE(jump.String());
      EXPECT_EQ(run(jump), want);
    }
  }
}

// A stamp ahead of the wall clock, as after a step back, is a handshake just now.
TEST(HandshakeAge, AStampInTheFutureIsNow) {
  base::ManualClock clock;
  handshakeAge age;
  const base::Time ahead = clock.Now().Add(base::Hour);
  EXPECT_EQ(age.Of(ahead, clock), base::Duration{});
  clock.Advance(3 * kS);
  EXPECT_EQ(age.Of(ahead, clock), 3 * kS);
}

}  // namespace clock_test
}  // namespace numir::mobile
