#include <gtest/gtest.h>

#include "internal/door/door.h"
#include "internal/door/testutil_test.h"

namespace numir::door {
namespace grant_test {

using testutil::MakeDoor;
using testutil::MakeSet;
using testutil::T;

const base::Time kNow = T("2026-03-01T12:00:00Z");

std::vector<std::string> Keys(const base::Result<std::vector<lockdown::Grant>>& grants) {
  std::vector<std::string> out;
  if (!grants) return {"error: " + grants.error().message()};
  for (const auto& g : *grants) out.push_back(g.String());
  return out;
}

TEST(DoorGrants, FromDoorsSetsAndState) {
  auto g = MakeDoor("m", {"fleet"}, "::ffff:192.0.2.1").Grant();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Key(), "ip/192.0.2.1/tcp/443");
  EXPECT_EQ(g->String(), "tcp/192.0.2.1:443 bootstrap document");
  auto bad = MakeDoor("b", {"fleet"}, "192.0.2.1", 22).Grant();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("door b names port 22 (ssh)"));

  Door expired = MakeDoor("old", {"fleet"}, "192.0.2.50");
  expired.NotAfter = T("2026-02-01T00:00:00Z");
  Set s = MakeSet({
      MakeDoor("v6", {"fleet"}, "2001:db8::1", 443, "v6"),
      MakeDoor("nine", {"fleet"}, "192.0.2.9"),
      MakeDoor("ten", {"issuer"}, "192.0.2.10"),
      MakeDoor("ten-again", {"enrolment"}, "192.0.2.10", 443, ""),  // same tuple without a family
      expired,
  });
  EXPECT_EQ(Keys(s.Grants(kNow)), (std::vector<std::string>{"tcp/192.0.2.10:443 bootstrap document",
                                                              "tcp/192.0.2.9:443 bootstrap document",
                                                              "tcp/2001:db8::1:443 bootstrap document"}));

  // The state's grants include a retained door while it is usable.
  State st = State::New();
  Verified first;
  first.Verdict = lineage::Advance;
  first.Set = MakeSet({MakeDoor("a", {"fleet"}, "192.0.2.1")}, 1);
  ASSERT_TRUE(st.Adopt(&first, kNow));
  st.MarkProven(*first.Set.ByID("a"), kProofFleetDoors, kNow);
  Verified second = first;
  second.Set = MakeSet({MakeDoor("b", {"fleet"}, "192.0.2.2")}, 2);
  ASSERT_TRUE(st.Adopt(&second, kNow));
  EXPECT_EQ(Keys(st.Grants(kNow)), (std::vector<std::string>{"tcp/192.0.2.1:443 bootstrap document",
                                                               "tcp/192.0.2.2:443 bootstrap document"}));
  EXPECT_EQ(Keys(st.Grants(kNow.Add(49 * base::Hour))),
            (std::vector<std::string>{"tcp/192.0.2.2:443 bootstrap document"}));
  EXPECT_TRUE(State::New().Grants(kNow)->empty());
}

}  // namespace
}  // namespace numir::door
