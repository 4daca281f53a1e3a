#include "internal/pathpub/pathpub.h"

#include <gtest/gtest.h>

// Cases name only the fields they set; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace numir::pathpub {
namespace pathpub_test {

TEST(ParseCohorts, Accepted) {
  struct Case {
    std::string doc;
    std::string schema;
    int64_t revision;
    bool kill;
    size_t cohorts;
  };
  const std::vector<Case> cases = {
      {R"({"kill":true})", "numir.cohorts/1", 1, true, 0},
      {R"({"kill":true,"schema":"numir.cohorts/1","revision":0,"cohorts":[]})", "numir.cohorts/1", 1, true, 0},
      {R"({"kill":true,"revision":-4})", "numir.cohorts/1", 1, true, 0},
      {R"({"schema":"numir.cohorts/1","revision":7,"disabledFamilies":["x"],"cohorts":[)"
       R"({"name":"a","mode":"v2","portfolio":"p","clients":["c1","c2"],"ttlMinutes":5},)"
       R"({"name":"b","mode":"legacy","portfolio":"","clients":[]}]})" "\n\t ",
       "numir.cohorts/1", 7, false, 2},
  };
  for (const Case& c : cases) {
    auto r = ParseCohorts(c.doc);
    ASSERT_TRUE(r) << c.doc << ": " << r.error().message();
    EXPECT_EQ(r->Schema, c.schema);
    EXPECT_EQ(r->Revision, c.revision);
    EXPECT_EQ(r->Kill, c.kill);
    EXPECT_EQ(r->List.size(), c.cohorts);
  }
}

TEST(ParseCohorts, Refused) {
  const std::string head = R"({"schema":"numir.cohorts/1","revision":1,"cohorts":)";
  struct Case {
    std::string doc, want;
  };
  const std::vector<Case> cases = {
      {"", "pathpub: cohorts: EOF"},
      {"  \n", "pathpub: cohorts: EOF"},
      {"{", "pathpub: cohorts: unexpected EOF"},
      {R"({"kill":true,"schema":"other/2"})", "pathpub: cohorts header (schema \"other/2\" revision 0)"},
      {R"({"kill":false})", "pathpub: cohorts header (schema \"\" revision 0)"},
      {"{}", "pathpub: cohorts header (schema \"\" revision 0)"},
      {R"({"kill":true,"cohorts":[{"name":"a","mode":"v2","portfolio":"p","clients":[]}]})",
       "pathpub: cohorts header (schema \"\" revision 0)"},
      {R"({"schema":"numir.cohorts/1 ","revision":1,"cohorts":[]})",
       "pathpub: cohorts header (schema \"numir.cohorts/1 \" revision 1)"},
      {head + R"([{"name":"a","mode":"V2","portfolio":"","clients":[]}]})", "pathpub: cohort a mode \"V2\""},
      {head + R"([{"name":"a","mode":"beta\n","portfolio":"","clients":[]}]})", "pathpub: cohort a mode \"beta\\n\""},
      {head + R"([{"name":"a","mode":"v2","portfolio":"","clients":["x"]},{"name":"b","mode":"legacy","portfolio":"","clients":["y","x"]}]})",
       "pathpub: client x is in cohorts a and b"},
      {head + R"([{"name":"a","mode":"v2","portfolio":"","clients":["x","x"]}]})", "pathpub: client x is in cohorts a and a"},
      {head + R"([{"name":"a","mode":"odd","portfolio":"","clients":["x","x"]}]})", "pathpub: cohort a mode \"odd\""},
      {head + R"([{"name":"a","mode":"v2","portfolio":"","clients":[],"extra":1}]})", "pathpub: cohorts: json: unknown field \"extra\""},
      {R"({"schema":"numir.cohorts/1","revision":1,"cohorts":[],"x":null})", "pathpub: cohorts: json: unknown field \"x\""},
      {head + "[]}{}", "pathpub: cohorts: trailing data"},
      {head + "[]}}", "pathpub: cohorts: trailing data"},
      {head + "[]}]", "pathpub: cohorts: trailing data"},
      {head + R"("a"})", "pathpub: cohorts: json: cannot unmarshal string into Go struct field Cohorts.cohorts of type []Cohort"},
  };
  for (const Case& c : cases) {
    auto r = ParseCohorts(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message(), c.want) << c.doc;
  }
}

TEST(Signed, DecodeUnverified) {
  struct Case {
    Signed env;
    std::string policy, sig, err;
  };
  const std::vector<Case> cases = {
      {{.Mode = "legacy", .Policy = "%%%"}, "", "", ""},
      {{.Mode = "V2", .Policy = "%%%"}, "", "", ""},
      {{.Mode = "v2", .Policy = "eyJhIjoxfQ==", .Signature = "c2ln"}, "{\"a\":1}", "sig", ""},
      {{.Mode = "v2"}, "", "", ""},
      {{.Mode = "v2", .Policy = "eyJhIjoxfQ"}, "", "", "pathpub: policy encoding: illegal base64 data at input byte 8"},
      {{.Mode = "v2", .Policy = "eyJhIjoxfQ==", .Signature = "c2ln_"}, "", "",
       "pathpub: signature encoding: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto r = c.env.DecodeUnverified();
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::string(base::AsText(r->first)), c.policy);
    EXPECT_EQ(std::string(base::AsText(r->second)), c.sig);
  }
}

TEST(Records, JsonForms) {
  Request q{.ClientID = "c1", .Accepts = {"numir.paths/2"}, .Families = {}};
  EXPECT_EQ(*base::json::Marshal(q), R"({"clientId":"c1","accepts":["numir.paths/2"],"families":[]})");
  q.Platform = "windows";
  q.Slots = {{.ID = "s", .PublicKey = "k"}};
  EXPECT_EQ(*base::json::Marshal(q),
            R"({"clientId":"c1","accepts":["numir.paths/2"],"families":[],"platform":"windows","slots":[{"id":"s","publicKey":"k"}]})");
  Signed s{.Mode = "legacy", .Reason = "kill", .ExpiresAt = base::Time::Date(2026, 1, 2)};
  EXPECT_EQ(*base::json::Marshal(s), R"({"mode":"legacy","reason":"kill","expiresAt":"2026-01-02T00:00:00Z"})");
  s.Dropped = {{"c9", "family_unsupported:quic"}};
  s.Revision = 4;
  EXPECT_EQ(*base::json::Marshal(s),
            R"({"mode":"legacy","reason":"kill","revision":4,"expiresAt":"2026-01-02T00:00:00Z","dropped":[{"id":"c9","reason":"family_unsupported:quic"}]})");
  Cohorts c{.Schema = "numir.cohorts/1", .Revision = 1};
  EXPECT_EQ(*base::json::Marshal(c), R"({"schema":"numir.cohorts/1","revision":1,"cohorts":[]})");
}

}  // namespace
}  // namespace numir::pathpub
