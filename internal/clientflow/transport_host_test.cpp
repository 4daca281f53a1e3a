// The door cases against tools/testcp started by the suite, plus nginx as a door and
// python3-cryptography as the verifier of signed requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/strconv.h"
#include "internal/base/x509.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/tlsclient/peer_host_test.h"
#include "internal/clientflow/door_live_test.h"
#include "internal/clientflow/doorrig_live_test.h"
#include "internal/clientflow/fleetrig_live_test.h"

namespace numir::clientflow {
// Anonymous, unlike other test files: door_live_test.h declares StartControlPlane there.
namespace {

using tlsclient::testing::Peer;

struct SpawnedControlPlane : ControlPlane {
  testutil::TempDir dir;
  std::unique_ptr<Peer> peer;
};

std::unique_ptr<ControlPlane> StartControlPlane() {
  auto cp = std::make_unique<SpawnedControlPlane>();
  std::string port_file = cp->dir.Join("ports.json");
  cp->peer = std::make_unique<Peer>(std::vector<std::string>{
      "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", cp->dir.path(), "--port-file",
      port_file, "--doors", "6", "--sync-doors", "3"});
  for (int i = 0; i < 200; i++) {
    if (auto text = base::ReadFile(port_file); text && cp->Load(*text)) return cp;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cp->why = "tools/testcp did not start (needs python3 and python3-cryptography)";
  return cp;
}
// python3-cryptography, not our code, checks the signature over the canonical bytes.
TEST(SignedRequestVerifier, PythonAcceptsTheSignature) {
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-cryptography not installed";
  base::Bytes seed(32);
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(200 - i);
  requestMap m{{"clientId", base::json::Value::String("c-1")},
               {"nonce", base::json::Value::String("n<&>\u2028")},
               {"n", base::json::Value::Int(9007199254740993)},
               {"f", base::json::Value::Number("1e21")}};
  auto body = signedRequest(&m, seed);
  ASSERT_THAT(body, IsOk());
  testutil::TempDir dir;
  ASSERT_THAT(base::WriteFile(dir.Join("body.json"), *body, 0600), IsOk());
  auto pub = base::Ed25519PublicFromSeed(base::Ed25519KeyFromSeed(seed)->seed);
  std::string script = dir.Join("verify.py");
  ASSERT_THAT(base::WriteFile(script,
                              "import base64, json, sys\n"
                              "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
                              "m = json.load(open(sys.argv[1]))\n"
                              "sig = base64.b64decode(m.pop('sig'))\n"
                              "def enc(v):\n"
                              "    s = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                              "    for a, b in (('<', '\\\\u003c'), ('>', '\\\\u003e'), ('&', '\\\\u0026'),\n"
                              "                 ('\\u2028', '\\\\u2028'), ('\\u2029', '\\\\u2029')):\n"
                              "        s = s.replace(a, b)\n"
                              "    return s.encode()\n"
                              "canon = enc(m)\n"
                              "Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2])).verify(sig, canon)\n",
                              0600),
              IsOk());
  std::string cmd = "python3 " + script + " " + dir.Join("body.json") + " " + base::HexEncode(pub);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << *body;
}

// nginx, a server we did not write, as the door.
class NginxDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tlsclient::testing::Installed("nginx")) GTEST_SKIP() << "nginx not installed (Debian package nginx-light)";
    if (!tlsclient::testing::Installed("openssl")) GTEST_SKIP() << "openssl not installed";
    const std::string& p = dir_.path();
    for (const char* sub : {"/tmp", "/www", "/www/files"}) ASSERT_THAT(base::MkdirAll(p + sub, 0700), IsOk());
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=nginx-door "
                      "-days 2 -keyout " + p + "/key.pem -out " + p + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto pem = base::ReadFile(p + "/cert.pem");
    ASSERT_THAT(pem, IsOk());
    std::string b64;
    for (auto line : base::Fields(*pem)) {
      if (line.find("-----") == std::string_view::npos && line.find("CERTIFICATE") == std::string_view::npos)
        b64 += line;
    }
    auto der = base::Base64Std.Decode(b64);
    ASSERT_THAT(der, IsOk());
    auto facts = base::ParseCertFacts(*der);
    ASSERT_THAT(facts, IsOk());
    pin_ = "sha256/" + base::Base64Std.Encode(base::Sha256(facts->spki));
    std::string mib(kMaxAnswerBytes - 2, 'a');
    ASSERT_THAT(base::WriteFile(p + "/www/files/1m.json", "\"" + mib + "\"", 0644), IsOk());
    ASSERT_THAT(base::WriteFile(p + "/www/files/1m1.json", "\"" + mib + "a\"", 0644), IsOk());
    ASSERT_THAT(base::WriteFile(p + "/www/files/small.json", "{\"ok\":true,\"n\":1}", 0644), IsOk());
    auto nginx = tlsclient::testing::StartNginx(
        p, base::testing::ReadWholeFile(std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/nginx.conf.in"));
    ASSERT_TRUE(nginx.peer) << base::testing::ReadWholeFile(p + "/error.log");
    port_ = nginx.port;
    peer_ = std::move(nginx.peer);
    auto up = tlsclient::testing::Connect(port_);
    ASSERT_THAT(up, IsOk()) << base::testing::ReadWholeFile(p + "/error.log");
    (void)up->Close();  // only a check that nginx listens
  }
  door::Door Door() const {
    door::Door d;
    d.ID = "nginx";
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = port_;
    d.Proto = "tcp";
    d.TLSPin = pin_;
    return d;
  }
  testutil::TempDir dir_;
  std::unique_ptr<Peer> peer_;
  std::string pin_;
  int port_ = 0;
};

TEST_F(NginxDoor, Answers) {
  door::Door d = Door();
  auto c = doorClient(base::Background(), 4 * base::Second, 20 * base::Second, "", d);
  ASSERT_THAT(c, IsOk());
  struct Case {
    std::string path;
    std::string err;  // "" for success
    size_t size;      // bytes handed to the decoder
  } cases[] = {
      {"/json", "", 17},
      {"/chunked", "", 17},
      {"/files/1m.json", "", kMaxAnswerBytes},
      {"/files/1m1.json", "bad json", kMaxAnswerBytes},
      {"/missing", d.URL() + "/missing: HTTP 404 not here", 0},
      {"/busy", d.URL() + "/busy: HTTP 500 busy", 0},
      {"/redirect", "answered with a redirect to elsewhere.example:9443;", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    size_t got = 0;
    auto st = getJSON(**c, d.URL() + tc.path, [&](std::string_view b) {
      got = b.size();
      return base::json::Parse(b).has_value() ? base::Status() : base::Fail(base::NewError("bad json"));
    });
    EXPECT_EQ(got, tc.size);
    if (tc.err.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), testing::HasSubstr(tc.err));
    }
  }
  auto nm = postJSON(**c, d.URL() + "/notmod", "{}", nullptr);
  EXPECT_EQ(nm.status, 304);
  EXPECT_TRUE(nm.err.ok());
  auto busy = postJSON(**c, d.URL() + "/busy", "{}", nullptr);
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.err.message(), d.URL() + "/busy: HTTP 500 busy");
}

}  // namespace
}  // namespace numir::clientflow
