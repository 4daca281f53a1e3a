/*
 * Exercises loading, overriding, describing and saving a site configuration against real files in
 * temporary directories. Each test, and each row of the lenient-reading table, makes its own
 * directory, so no service.json carries over. The environment is played by a lambda over a map,
 * which keeps the results independent of the variables set on the machine running the tests.
 */
#include "cmd/numir-windows-service/siteconfig.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::service {
namespace siteconfig_test {

// Owns a temporary directory for one scope and removes it with its contents. put returns void
// because ASSERT_TRUE needs that.
struct Dir {
  std::string path;
  Dir() { path = *base::MkdirTemp(base::TempDir(), "siteconfig-*"); }
  ~Dir() { (void)base::RemoveAll(path); }  // best effort
  void put(std::string_view body) { ASSERT_TRUE(base::WriteFile(base::Join(path, "service.json"), body, 0644)); }
};

TEST(SiteConfig, ReadsTheFileLeniently) {
  struct Case {
    const char* what;
    const char* body;  // null: no file
    siteConfig want;
    std::string policy;
  };
  // Members are filled in the order firewall, lab_dest, routes, note, trace, so a want with four
  // texts expects an empty trace.
  const Case cases[] = {
      {"no file", nullptr, {}, "full"},
      {"scoped kept as written", R"({"routes":"SCOPED"})", {"", "", "SCOPED", ""}, "scoped"},
      {"folded key", R"({"Firewall":"lab","LABDEST":"192.0.2.7"})", {"lab", "192.0.2.7", "", ""}, "full"},
      {"wrong kind empties one field", R"({"labDest":5,"firewall":"lab","routes":"none"})", {"lab", "", "none", ""}, "none"},
      {"exact and folded: the last wins", R"({"routes":"none","Routes":"scoped"})", {"", "", "scoped", ""}, "scoped"},
      {"unknown keys ignored", R"({"x":{"y":[1]},"note":"n"})", {"", "", "", "n"}, "full"},
      {"malformed", R"({"routes":"none",)", {}, "full"},
      {"not an object", R"(["routes"])", {}, "full"},
      {"unrecognised policy", R"({"routes":"most"})", {"", "", "most", ""}, "full"},
      {"engine trace", R"({"Trace":"Engine"})", {"", "", "", "", "Engine"}, "full"},
  };
  for (const auto& c : cases) {
    Dir d;
    // With a null body the new directory stays empty, which is the missing-file case.
    if (c.body) d.put(c.body);
    siteConfig got = loadSiteConfig(d.path);
    EXPECT_EQ(got.firewall, c.want.firewall) << c.what;
    EXPECT_EQ(got.lab_dest, c.want.lab_dest) << c.what;
    EXPECT_EQ(got.routes, c.want.routes) << c.what;
    EXPECT_EQ(got.note, c.want.note) << c.what;
    EXPECT_EQ(got.trace, c.want.trace) << c.what;
    // This fits because "Engine" is the only trace text in the table; a row with some other text
    // would need an expected value of its own.
    EXPECT_EQ(got.engineTrace(), !c.want.trace.empty()) << c.what;
    EXPECT_EQ(got.routePolicy(), c.policy) << c.what;
  }
}

TEST(SiteConfig, OversizedOrDirectoryIsNone) {
  Dir d;
  // 10 << 20 is 10,485,760 letters, far over the limit of 65,536 bytes. The JSON is well formed,
  // so without the size check routes would come back as "none".
  d.put("{\"routes\":\"none\",\"note\":\"" + std::string(10 << 20, 'a') + "\"}");
  EXPECT_EQ(loadSiteConfig(d.path).routes, "");
  Dir d2;
  // Stat succeeds on a directory too, so is_dir is what turns this one away.
  ASSERT_TRUE(base::Mkdir(base::Join(d2.path, "service.json"), 0755));
  EXPECT_EQ(loadSiteConfig(d2.path).routes, "");
}

TEST(SiteConfig, EnvironmentOnlyWhenHonoured) {
  Dir d;
  d.put(R"({"routes":"scoped","firewall":"real"})");
  // std::less<> lets find take a string_view without building a string. The mixed case of the
  // values shows which of them get lowered.
  std::map<std::string, std::string, std::less<>> env = {
      {"NUMIR_ROUTES", "None"}, {"NUMIR_FIREWALL", "LAB"}, {"NUMIR_LAB_DEST", "2001:DB8::1"}, {"NUMIR_TRACE", "ENGINE"}};
  // Captures env by reference, so the change to NUMIR_ROUTES further down is seen through the same
  // lambda.
  auto get = [&](std::string_view n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  };
  // An elevated sub-command or the service inherits an environment anyone may have set.
  siteConfig plain = loadSiteConfig(d.path, {.honour = false, .getenv = get});
  EXPECT_EQ(plain.routes, "scoped");
  EXPECT_FALSE(plain.labFirewall());
  EXPECT_FALSE(plain.engineTrace());
  EXPECT_TRUE(overrideWarnings({.honour = false, .getenv = get}).empty());

  siteConfig console = loadSiteConfig(d.path, {.honour = true, .getenv = get});
  EXPECT_EQ(console.routes, "none");
  EXPECT_EQ(console.firewall, "lab");
  // Keeps its capitals, unlike the other three, which are lowered.
  EXPECT_EQ(console.lab_dest, "2001:DB8::1");
  EXPECT_TRUE(console.engineTrace());
  // One line for each non-empty variable.
  EXPECT_EQ(overrideWarnings({.honour = true, .getenv = get}).size(), 4u);

  env["NUMIR_ROUTES"] = "";  // empty overrides nothing
  EXPECT_EQ(loadSiteConfig(d.path, {.honour = true, .getenv = get}).routes, "scoped");
}

TEST(SiteConfig, StringAndFileForms) {
  EXPECT_EQ(siteConfig{}.String(), "site config: none \u2014 the product's fail-closed layer and the full route plan");
  // A destination and a note alone do not make the configuration count as set; that takes firewall
  // or routes.
  EXPECT_EQ((siteConfig{"", "192.0.2.1", "", "just a note"}).String(),
            "site config: none \u2014 the product's fail-closed layer and the full route plan");
  // The two spaces that precede the note stay at the end when it is empty.
  EXPECT_EQ((siteConfig{"lab", "192.0.2.1", "", ""}).String(),
            "site config: firewall=\"lab\" labDest=\"192.0.2.1\" routes=\"\"  ");
  // The note is formatted with %s, so its quotes appear bare, while %q wraps the other three.
  EXPECT_EQ((siteConfig{"", "", "SCOPED", "a \"b\""}).String(),
            "site config: firewall=\"\" labDest=\"\" routes=\"SCOPED\"  a \"b\"");

  EXPECT_EQ(encodeSiteConfig({}), "{}\n");
  EXPECT_EQ(encodeSiteConfig({"lab", "192.0.2.1", "", "<n>"}),
            "{\n  \"firewall\": \"lab\",\n  \"labDest\": \"192.0.2.1\",\n  \"note\": \"\\u003cn\\u003e\"\n}\n");
  Dir d;
  ASSERT_THAT(saveSiteConfig(d.path, {"", "", "none", "x"}), base::testing::IsOk());
  EXPECT_EQ(*base::ReadFile(base::Join(d.path, "service.json")), "{\n  \"routes\": \"none\",\n  \"note\": \"x\"\n}\n");
  EXPECT_EQ(loadSiteConfig(d.path).routes, "none");
  // Saving replaces the whole file: routes and note from the first save are gone.
  ASSERT_THAT(saveSiteConfig(d.path, {.trace = "engine"}), base::testing::IsOk());
  EXPECT_EQ(*base::ReadFile(base::Join(d.path, "service.json")), "{\n  \"trace\": \"engine\"\n}\n");
  EXPECT_TRUE(loadSiteConfig(d.path).engineTrace());
}

}  // namespace siteconfig_test
}  // namespace numir::service
