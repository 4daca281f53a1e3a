#include "internal/clientflow/xray_order.h"

#include <gtest/gtest.h>

#include "internal/awgopaque/awgopaque.h"
#include "internal/base/format.h"

namespace numir::clientflow {
namespace xray_order_test {

using clientgen::EngineParams;
using clientgen::TransportRef;

const std::string kAWG =
    R"({"version":2,"params":{"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"h1":1001,"h2":2002,"h3":3003,"h4":4004}})";
const EngineParams kEngine{4, 40, 70, 15, 20, 1001, 2002, 3003, 4004, 0, 0};
const std::string kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPSK = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ=";

std::string NTLS(int version) {
  return base::Sprintf(R"({"version":%d,"endpoints":[{"addr":"192.0.2.10","port":443,"certSha256":%q}],"psk":%q})",
                       version, kPin, kPSK);
}

std::string Xray(std::string_view family, std::string_view pad = "") {
  std::string params = base::Sprintf(
      R"({"uuid":"3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c","serverName":"www.example.com",)"
      R"("publicKey":"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE","shortId":"0123abcd",)"
      R"("fingerprint":"chrome_2609","target":"127.0.0.1:10443"%s})",
      family == "vision" ? R"(,"flow":"xtls-rprx-vision")" : "");
  return base::Sprintf(R"({"version":1,"family":%q,"params":%s%s})", family, params, pad);
}

class FakeAdapter : public carrier::Adapter {
 public:
  FakeAdapter(std::string family, bool refuse) : family_(std::move(family)), refuse_(refuse) {}
  std::string Family() const override { return family_; }
  std::string L4() const override { return "tcp"; }
  base::Result<std::shared_ptr<carrier::Carrier>> Start(const base::Context&, const carrier::Spec&) override {
    return base::Fail(carrier::ErrStartFailed);
  }
  base::Status Validate(const base::json::Raw&) override {
    if (refuse_) return base::Fail(base::Error("uuid 3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c is refused"));
    return base::Ok();
  }

 private:
  std::string family_;
  bool refuse_;
};

TransportRef Rung(std::string kind, std::string payload, std::vector<std::string> caps = {},
                  std::optional<EngineParams> engine = kEngine) {
  TransportRef r;
  r.ID = "r1";
  r.Kind = std::move(kind);
  r.Order = 1;
  r.RequiredCapabilities = std::move(caps);
  r.Ingress = {"v4", "192.0.2.1", 443, ""};
  r.Ingress.Proto = r.Kind == "xray" ? "tcp" : "";
  r.Engine = engine;
  r.OpaqueConfig.bytes = std::move(payload);
  if (r.Kind == "xray") {
    r.NodeID = "node-p";
    r.PublicKey = "cGVlcg==";
  }
  return r;
}

TEST(Climbability, EverySentence) {
  const capabilitySet all{"awg.opaque.v1", "ntls.v1", "ntls.v2", "xray.v1", "xray.xhttp.v1"};
  carrier::Registry vision_only;
  vision_only.Register(std::make_shared<FakeAdapter>("vision", false));
  carrier::Registry refusing;
  refusing.Register(std::make_shared<FakeAdapter>("vision", true));

  EngineParams other = kEngine;
  other.Jc = 5;
  TransportRef no_node = Rung("xray", Xray("vision"), {"xray.v1"});
  no_node.NodeID.clear();
  const std::string projection =
      awgopaque::CheckProjection({5, 40, 70, 15, 20, 1001, 2002, 3003, 4004}, awgopaque::Parse(kAWG)->Params)
          .error()
          .message();
  std::string big = Xray("xhttp", "," + std::string(9000, ' ').replace(0, 9, R"("pad":"x")"));

  struct Case {
    const char* what;
    TransportRef rung;
    capabilitySet caps;
    const carrier::Registry* reg;
    std::string want;  // a trailing "*" compares only the text before it
  } cases[] = {
      {"unknown kind", Rung("wg", ""), all, &vision_only,
       "this build raises tunnels of kind awg, ntls and xray, and the rung is kind wg"},
      {"empty kind", Rung("", ""), all, &vision_only,
       "this build raises tunnels of kind awg, ntls and xray, and the rung is kind "},
      {"missing capability before the kind's own checks", Rung("ntls", "{", {"zz.v9"}), all, &vision_only,
       "the rung requires the capability zz.v9, which this build does not have"},
      {"plain awg whatever its engine", Rung("awg", "", {}, EngineParams{}), all, &vision_only, ""},
      {"awg payload on a build without opaque profiles", Rung("awg", kAWG, {}), {"ntls.v1"}, &vision_only,
       "the rung carries an AWG opaque profile and this build does not declare awg.opaque.v1"},
      {"awg payload without engine", Rung("awg", kAWG, {"awg.opaque.v1"}, std::nullopt), all, &vision_only,
       "the rung carries an AWG opaque profile and no engine block"},
      {"awg payload that does not parse", Rung("awg", R"({"version":2,"params":{"jx":1}})", {"awg.opaque.v1"}), all, &vision_only,
       "the rung's AWG opaque profile is not one this build can apply: *"},
      {"awg engine not the payload's projection", Rung("awg", kAWG, {"awg.opaque.v1"}, other), all, &vision_only,
       projection},
      {"awg payload declaring two capabilities", Rung("awg", kAWG, {"awg.opaque.v1", "ntls.v1"}), all, &vision_only,
       "the rung carries an AWG opaque profile and declares [awg.opaque.v1 ntls.v1] rather than exactly "
       "[awg.opaque.v1]; an older client would climb it with the legacy profile"},
      {"awg payload climbable", Rung("awg", kAWG, {"awg.opaque.v1"}), all, &vision_only, ""},
      {"ntls v2 on a v1 build", Rung("ntls", NTLS(2)), {"ntls.v1"}, &vision_only,
       "the rung is kind ntls and this build does not declare ntls.v2"},
      {"ntls version unreadable", Rung("ntls", "{"), {"ntls.v2"}, &vision_only,
       "the rung is kind ntls and this build does not declare ntls.v1"},
      {"ntls declared wrongly", Rung("ntls", NTLS(2), {}), all, &vision_only, "ntls: rung a device could not climb*"},
      {"ntls climbable", Rung("ntls", NTLS(2), {"ntls.v2"}), all, &vision_only, ""},
      {"xhttp needs its capability", Rung("xray", Xray("xhttp")), {"xray.v1"}, &vision_only,
       "the rung is kind xray and this build does not declare xray.xhttp.v1"},
      {"an oversized payload needs xray.v1", Rung("xray", big), {"xray.xhttp.v1"}, &vision_only,
       "the rung is kind xray and this build does not declare xray.v1"},
      {"xray without node", no_node, all, &vision_only, "the rung is kind xray and names no node and key"},
      {"xhttp without its adapter", Rung("xray", Xray("xhttp"), {"xray.xhttp.v1"}), all, &vision_only,
       "the rung's carrier family xhttp is not raisable here: carrier: family not in this build: xhttp"},
      {"adapter refuses the params", Rung("xray", Xray("vision"), {"xray.v1"}), all, &refusing,
       "the rung's vision params are not ones this build can apply: *"},
      {"xray climbable", Rung("xray", Xray("vision"), {"xray.v1"}), all, &vision_only, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string got = whyNotClimbable(tc.caps, typeRung(tc.rung), *tc.reg);
    if (!tc.want.empty() && tc.want.back() == '*') {
      const std::string head = tc.want.substr(0, tc.want.size() - 1);
      EXPECT_EQ(got.substr(0, head.size()), head) << got;
      EXPECT_GT(got.size(), head.size());
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
  // The refusal of the adapter goes through the redaction: no user id is repeated.
  EXPECT_EQ(whyNotClimbable(all, typeRung(Rung("xray", Xray("vision"), {"xray.v1"})), refusing)
                .find("3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c"),
            std::string::npos);
  EXPECT_EQ(xrayRank(typeRung(Rung("xray", big))), 1);
  EXPECT_EQ(xrayRank(typeRung(Rung("xray", Xray("vision")))), 0);
}

TransportRef Named(std::string id, std::string kind, std::string node, std::string family = "") {
  TransportRef r;
  r.ID = std::move(id);
  r.Kind = std::move(kind);
  r.NodeID = std::move(node);
  if (!family.empty()) r.OpaqueConfig.bytes = base::Sprintf(R"({"family":%q})", family);
  return r;
}

TEST(ClimbOrder, LeadThenAmneziaThenXrayThenRest) {
  const TransportRef A = Named("A", "awg", "P"), B = Named("B", "xray", "Q", "vision"),
                     C = Named("C", "xray", "P", "xhttp"), D = Named("D", "ntls", "P"),
                     E = Named("E", "xray", "P", "vision"), Bx = Named("B", "xray", "Q", "xhttp"),
                     Cv = Named("C", "xray", "R", "vision"), N = Named("N", "ntls", ""), W = Named("W", "awg", "");
  clientgen::Document doc;
  doc.ServerIdentity.NodeID = "P";
  const TransportRef Wdoc = Named("W", "awg", ""), Xdoc = Named("X", "xray", "", "xhttp"),
                     Ydoc = Named("Y", "xray", "Q", "vision");
  struct Case {
    const char* what;
    const clientgen::Document* doc;
    std::vector<TransportRef> in;
    std::vector<std::string> want;
  } cases[] = {
      {"vision on the AmneziaWG node leads", nullptr, {A, B, C, D, E}, {"E", "A", "B", "C", "D"}},
      {"the node's only xray leads", nullptr, {A, B, C, D}, {"C", "A", "B", "D"}},
      {"no xray on the node: the first vision", nullptr, {A, Bx, Cv}, {"C", "A", "B"}},
      {"no xray: unchanged", nullptr, {N, W}, {"N", "W"}},
      {"the document's node stands in for an empty one", &doc, {Wdoc, Ydoc, Xdoc}, {"X", "W", "Y"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<std::string> got;
    for (const TransportRef& r : climbOrder(tc.doc, typeRungs(tc.in))) got.push_back(r.ID);
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace
}  // namespace numir::clientflow
