#include "internal/clientflow/authority.h"

#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"

namespace numir::clientflow {
namespace authority_test {

using door::testutil::MakeDoor;
using door::testutil::T;
using testutil::TempDir;

TEST(Authority, MintersAndRelayers) {
  authorityState s;
  s.Mints["D"] = T("2026-05-01T10:00:00Z");
  s.Relays["D"] = T("2026-05-01T10:30:00Z");
  s.Mints["E"] = T("2026-05-01T10:00:00Z");
  s.Relays["E"] = T("2026-05-01T10:00:00Z");
  s.Mints["M"] = T("2026-05-01T09:00:00Z");
  s.Relays["R"] = T("2026-05-01T09:00:00Z");
  struct Case {
    std::string id;
    bool mints, relays;
  } cases[] = {{"D", false, true}, {"E", true, true}, {"M", true, false}, {"R", false, true}, {"U", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(s.mints(c.id), c.mints) << c.id;
    EXPECT_EQ(s.relays(c.id), c.relays) << c.id;
  }
  s.Mints["D"] = T("2026-05-01T11:00:00Z");
  EXPECT_TRUE(s.mints("D"));
  EXPECT_FALSE(s.relays("D"));

  std::vector<door::Door> doors = {MakeDoor("R", {"issuer"}, "192.0.2.1"), MakeDoor("U", {"issuer"}, "192.0.2.2"),
                                   MakeDoor("E", {"issuer"}, "192.0.2.3"), MakeDoor("U2", {"issuer"}, "192.0.2.4"),
                                   MakeDoor("M", {"issuer"}, "192.0.2.5")};
  std::vector<std::string> got;
  for (const auto& d : s.mintersFirst(doors)) got.push_back(d.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"E", "M", "U", "U2", "R"}));
  EXPECT_EQ(doors[0].ID, "R");  // the input is left as it was
}

TEST(Authority, RelayTimesOnlyMoveForward) {
  authorityState s;
  s.markRelay("R", T("2026-05-01T10:00:00Z"));
  EXPECT_TRUE(s.dirty);
  s.dirty = false;
  s.markRelay("R", T("2026-05-01T09:00:00Z"));
  s.markRelay("R", T("2026-05-01T10:00:00Z"));
  EXPECT_FALSE(s.dirty);
  EXPECT_EQ(s.Relays["R"], T("2026-05-01T10:00:00Z"));
  s.markRelay("R", T("2026-05-01T10:00:01Z"));
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(s.Relays["R"], T("2026-05-01T10:00:01Z"));
}

TEST(Authority, Overdue) {
  authorityState s;
  EXPECT_TRUE(s.overdue(T("2026-05-01T10:00:00Z")));
  s.At = T("2026-05-01T08:00:00Z");
  EXPECT_FALSE(s.overdue(T("2026-05-01T09:59:59Z")));
  EXPECT_TRUE(s.overdue(T("2026-05-01T10:00:00Z")));
  EXPECT_FALSE(s.overdue(T("2026-05-01T07:00:00Z")));
}

TEST(Authority, FileFormLoadAndSave) {
  TempDir dir;
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  Client c{clientSettings{.Dir = dir.path(), .Log = log}};
  const std::string path = dir.Join("authority.json");

  authorityState s = c.access().loadAuthority();  // missing: empty
  EXPECT_TRUE(s.At.IsZero());
  c.access().saveAuthority(&s);  // unchanged: nothing written
  c.access().saveAuthority(nullptr);
  EXPECT_FALSE(base::Stat(path));

  s.markRelay("r1", T("2026-05-01T10:00:00.25Z"));
  c.access().saveAuthority(&s);
  EXPECT_FALSE(s.dirty);
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"at\": \"0001-01-01T00:00:00Z\",\n  \"relays\": {\n    \"r1\": "
                                   "\"2026-05-01T10:00:00.25Z\"\n  }\n}\n");
#ifndef _WIN32
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0600u);
#endif

  // A mint as the configuration sync records it; map keys in byte order.
  s.Mints["b"] = T("2026-05-01T11:00:00Z");
  s.Mints["B"] = T("2026-05-01T11:00:00Z");
  s.At = T("2026-05-01T11:00:00Z");
  s.Door = "b";
  s.Generation = 7;
  s.Revision = 2;
  s.dirty = true;
  c.access().saveAuthority(&s);
  const std::string want =
      "{\n  \"at\": \"2026-05-01T11:00:00Z\",\n  \"door\": \"b\",\n  \"generation\": 7,\n  \"revision\": 2,\n"
      "  \"mints\": {\n    \"B\": \"2026-05-01T11:00:00Z\",\n    \"b\": \"2026-05-01T11:00:00Z\"\n  },\n"
      "  \"relays\": {\n    \"r1\": \"2026-05-01T10:00:00.25Z\"\n  }\n}\n";
  EXPECT_EQ(*base::ReadFile(path), want);

  authorityState back = c.access().loadAuthority();
  EXPECT_FALSE(back.dirty);
  EXPECT_EQ(back.At, s.At);
  EXPECT_EQ(back.Generation, 7u);
  EXPECT_EQ(back.Mints, s.Mints);
  EXPECT_EQ(back.Relays, s.Relays);
  EXPECT_TRUE(lines.empty());

  // Damaged files count as empty, even when part of them decoded.
  for (std::string_view bad : {R"({"door":"x","generation":"seven"})", "{\"door\":\"x\"", ""}) {
    ASSERT_TRUE(base::WriteFile(path, bad, 0600));
    authorityState d = c.access().loadAuthority();
    EXPECT_EQ(d.Door, "") << bad;
    EXPECT_TRUE(d.overdue(T("2026-05-01T11:00:00Z")));
  }

  // A failed save is logged; the record keeps its change for the rest of the sync.
  ASSERT_TRUE(base::WriteFile(dir.Join("plain"), "x", 0600));
  Client plain{clientSettings{.Dir = dir.Join("plain"), .Log = log}};
  s.markRelay("r2", T("2026-05-01T12:00:00Z"));
  plain.access().saveAuthority(&s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("could not persist which door carries authority: ")) << lines[0];
  EXPECT_TRUE(s.relays("r2"));
}

}  // namespace
}  // namespace numir::clientflow
