#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <set>

#include "internal/base/format.h"
#include "internal/nhello/nhello.h"
#include "internal/tlsclient/client.h"
#include "internal/tlsclient/extensions.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::nhello {
namespace nhello_host_test {

// tshark dissects the hello as it goes on the wire.
TEST(Chrome2609, TsharkDissection) {
  if (std::system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark/text2pcap not installed (Debian package tshark)";
  auto spec = Spec("chrome_2609");
  ASSERT_TRUE(spec);
  auto hello = tlsclient::PrepareHello(*spec, "door.example.net");
  ASSERT_TRUE(hello) << hello.error().message();
  const auto& msg = hello->message;
  std::vector<uint8_t> record = {0x16, 0x03, 0x01, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  record.insert(record.end(), msg.begin(), msg.end());

  char dir[] = "/tmp/nhello-tshark-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  {
    std::ofstream f(d + "/hello.txt");
    for (size_t i = 0; i < record.size(); i += 16) {
      f << base::Sprintf("%06x", i);
      for (size_t j = i; j < std::min(record.size(), i + 16); j++) f << base::Sprintf(" %02x", int(record[j]));
      f << "\n";
    }
  }
  std::string cmd = "cd " + d + " && text2pcap -q -T 50000,443 hello.txt hello.pcap && tshark -r hello.pcap -T fields"
                    " -E occurrence=a -E separator=';' -e tls.handshake.extension.type -e tls.handshake.extension.len"
                    " -e tls.handshake.sig_hash_alg -e tls.handshake.extensions_server_name -e tls.handshake.extension.data"
                    " 2>/dev/null > out.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(d + "/out.txt");
  std::string line;
  std::getline(in, line);
  std::system(("rm -rf " + d).c_str());
  auto split = [](const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
      size_t n = s.find(sep, at);
      out.push_back(s.substr(at, n - at));
      if (n == std::string::npos) return out;
      at = n + 1;
    }
  };
  auto fields = split(line, ';');
  ASSERT_EQ(fields.size(), 5u) << line;
  auto types = split(fields[0], ','), lens = split(fields[1], ',');
  ASSERT_EQ(types.size(), 19u) << fields[0];
  ASSERT_EQ(lens.size(), 19u);
  auto grease = [](const std::string& t) { return tlsclient::IsGrease(uint16_t(std::stoul(t))); };
  EXPECT_TRUE(grease(types.front()));
  EXPECT_TRUE(grease(types.back()));
  std::multiset<unsigned long> got;
  for (size_t i = 0; i < types.size(); i++) {
    unsigned long t = std::stoul(types[i]);
    got.insert(grease(types[i]) ? 0x0A0A : t);
    if (t == kExtTrustAnchors) {
      EXPECT_EQ(lens[i], "186");
    }
  }
  const std::multiset<unsigned long> want = {0x0A0A, 0, 23, 0xFF01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27,
                                             0x44CD, 0xFE0D, 0xCA34, 0x0A0A};
  EXPECT_EQ(got, want);
  EXPECT_EQ(split(fields[2], ',').size(), 12u) << fields[2];
  EXPECT_EQ(fields[3], "door.example.net");
  // The bodies tshark shows raw (GREASE and unknown code points) include the anchors.
  bool anchors = false;
  for (const auto& d : split(fields[4], ',')) anchors |= d == kTrustAnchorHex;
  EXPECT_TRUE(anchors) << fields[4];
}


using namespace numir::tlsclient::testing;

bool OffersGroup(const tlsclient::HelloSpec& s, uint16_t group) {
  for (const auto& e : s.extensions)
    if (auto* g = std::get_if<tlsclient::SupportedGroupsExtension>(&e))
      return std::find(g->groups.begin(), g->groups.end(), group) != g->groups.end();
  return false;
}

// Every profile finishes a handshake, and moves data, against OpenSSL 3.5 and GnuTLS in
// each version it offers; a row naming a group runs only for the profiles that offer it.
TEST(Profiles, CompleteHandshakesWithRealServers) {
  if (!Installed("openssl") || !Installed("gnutls-serv"))
    GTEST_SKIP() << "openssl or gnutls-serv not installed (Debian packages openssl, gnutls-bin)";
  const std::string openssl = OpenSSL35().empty() ? "openssl" : OpenSSL35();
  CertDir certs;
  ASSERT_TRUE(certs.ok());
  struct Server {
    std::string name;
    bool gnutls;
    std::string cert;
    std::vector<std::string> args;
    uint16_t version;
    uint16_t needs_group;  // 0: every profile
    bool needs_record_limit = false;  // only for profiles that offer record_size_limit
  } servers[] = {
      {"openssl tls13", false, "ec", {}, tlsclient::kVersionTLS13, 0},
      {"openssl tls13 rsa", false, "rsa", {}, tlsclient::kVersionTLS13, 0},
      {"openssl tls12", false, "ec", {"-tls1_2"}, tlsclient::kVersionTLS12, 0},
      {"openssl tls12 rsa", false, "rsa", {"-tls1_2"}, tlsclient::kVersionTLS12, 0},
      {"openssl tls13 retry for P-521", false, "ec", {"-groups", "P-521"}, tlsclient::kVersionTLS13, 0x0019},
      {"gnutls tls13", true, "ec", {"--priority", "NORMAL"}, tlsclient::kVersionTLS13, 0},
      {"gnutls tls12", true, "rsa", {"--priority", "NORMAL:-VERS-TLS1.3"}, tlsclient::kVersionTLS12, 0},
      {"gnutls tls12 P-521", true, "ec", {"--priority", "NORMAL:-VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP521R1"},
       tlsclient::kVersionTLS12, 0x0019},
      // A server that takes small records: a profile offering record_size_limit must keep to it.
      {"gnutls tls13 small records", true, "ec", {"--priority", "NORMAL", "--recordsize", "2048"},
       tlsclient::kVersionTLS13, 0, true},
      {"gnutls tls12 small records", true, "ec", {"--priority", "NORMAL:-VERS-TLS1.3", "--recordsize", "2048"},
       tlsclient::kVersionTLS12, 0, true},
  };
  for (const std::string& profile : Names()) {
    for (const auto& srv : servers) {
      SCOPED_TRACE(profile + " / " + srv.name);
      auto spec = Spec(profile);
      ASSERT_TRUE(spec) << spec.error().message();
      if (srv.needs_group && !OffersGroup(*spec, srv.needs_group)) continue;
      if (srv.needs_record_limit && !tlsclient::Offers(*spec, tlsclient::kExtRecordSizeLimit)) continue;
      auto served = StartServer([&](int port) {
        std::vector<std::string> argv;
        if (srv.gnutls) {
          argv = {"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", certs.path(srv.cert + ".pem"),
                  "--x509keyfile", certs.path(srv.cert + ".key")};
        } else {
          argv = {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  certs.path(srv.cert + ".pem"), "-key", certs.path(srv.cert + ".key"), "-rev", "-naccept", "1"};
        }
        argv.insert(argv.end(), srv.args.begin(), srv.args.end());
        return argv;
      });
      auto& conn = served.conn;
      ASSERT_TRUE(conn) << conn.error().message();
      SocketTransport t(*conn);
      tlsclient::Config cfg;
      cfg.spec = std::move(*spec);
      cfg.server_name = "localhost";
      cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
      tlsclient::Client client(t, std::move(cfg));
      auto st = client.Handshake();
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(client.version(), srv.version);
      // Longer than the small-record servers' limit, so that the records must be split.
      std::string msg(6000, 'x');
      for (size_t i = 0; i < msg.size(); i++) msg[i] = char('a' + i % 26);
      msg += "\n";
      ASSERT_TRUE(client.Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}));
      std::string want = msg;
      if (!srv.gnutls) std::reverse(want.begin(), want.end() - 1);  // s_server -rev turns each line round
      std::string back;
      uint8_t buf[4096];
      while (back.size() < want.size()) {
        auto n = client.Read(buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        back.append(reinterpret_cast<char*>(buf), *n);
      }
      EXPECT_EQ(back, want);
    }
  }
}


// JA3 and JA4 as tools/tlsfp/fingerprint.py computes them, one map per hello file, from one
// run of the script; a run that prints no fingerprint gives a single map holding "error".
std::vector<std::map<std::string, std::string>> FingerprintsOf(const std::vector<std::string>& files) {
  std::string cmd = "python3 " + std::string(NUMIR_SOURCE_DIR) + "/tools/tlsfp/fingerprint.py";
  for (const auto& f : files) cmd += " " + f;
  cmd += " 2>&1";
  std::vector<std::map<std::string, std::string>> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {{{"error", "popen failed"}}};
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> fp;
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (auto eq = w.find('='); eq != std::string::npos) fp[w.substr(0, eq)] = w.substr(eq + 1);
    if (!fp.empty()) out.push_back(std::move(fp));
  }
  if (out.size() != files.size()) return {{{"error", text}}};
  return out;
}

// Each profile's JA4 against the browser it imitates: the Chromium capture for the Chrome
// profiles, the values published for the others; JA3 moves with Chrome's shuffle and with
// nothing else. Every hello goes through one run of the script.
TEST(Profiles, FingerprintsMatchTheBrowsers) {
  if (!Installed("python3")) GTEST_SKIP() << "python3 not installed";
  char t[] = "/tmp/nhello-fp-XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string dir = t;
  struct Case {
    std::string profile, ja4;  // all of the JA4, or the part that is known
    bool shuffled;
    bool captured = false;  // the JA4 is all of the capture's
  } cases[] = {
      {"chrome_2609", "", true, true},
      // The capture's Chromium also sends the trust-anchor extension; Chrome 133 does not.
      {"chrome", "t13d1516h2_8daaf6152771_d8a2da3f94cd", true},
      {"firefox", "t13d1717h2_5b57614c22b0_3cbfd9057e0d", false},
      // Published Safari hellos (before its X25519MLKEM768 share made the hello too long to
      // pad) share the suite hash; with that share no padding goes out, so 13 extensions.
      {"safari", "t13d2013h2_a09f3c656075_", false},
      // Chromium 85's suites: the same hash as today's Chrome.
      {"edge", "_8daaf6152771_", false},
      {"ios", "", false},
  };
  constexpr int kHellos = 6;  // per profile
  std::vector<std::string> files = {std::string(NUMIR_SOURCE_DIR) + "/internal/nhello/testdata/chromium156_hello0.bin"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    for (int i = 0; i < kHellos; i++) {
      auto spec = Spec(c.profile);
      ASSERT_TRUE(spec);
      auto hello = tlsclient::PrepareHello(*spec, "door.example.net");
      ASSERT_TRUE(hello);
      std::string file = dir + "/" + c.profile + "-" + std::to_string(i) + ".bin";
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(hello->message.data()),
                                                  std::streamsize(hello->message.size()));
      files.push_back(file);
    }
  }
  auto fps = FingerprintsOf(files);
  ASSERT_EQ(fps.size(), files.size()) << fps.front()["error"];
  auto capture = fps[0];
  ASSERT_TRUE(capture.contains("ja4")) << capture["error"];
  size_t at = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string want = c.captured ? capture["ja4"] : c.ja4;
    std::set<std::string> ja3s;
    for (int i = 0; i < kHellos; i++) {
      auto& fp = fps[at++];
      ASSERT_TRUE(fp.contains("ja4")) << fp["error"];
      EXPECT_NE(fp["ja4"].find(want), std::string::npos) << fp["ja4"] << " " << fp["ja4_r"];
      ja3s.insert(fp["ja3_hash"]);
    }
    if (c.shuffled) {
      EXPECT_GT(ja3s.size(), 1u);
    } else {
      EXPECT_EQ(ja3s.size(), 1u);
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::vector<std::string> Without(std::vector<std::string> v, const std::set<std::string>& drop) {
  std::erase_if(v, [&](const std::string& x) { return drop.contains(x); });
  return v;
}

// JA3 and JA4 of the firefox profile against the captured Firefox ESR 153 (testdata/README):
// the extension and signature hash (JA4 c) and every JA3 field agree; the suites and groups
// part only by the two gaps the capture test names, ECDHE-ECDSA-AES128-SHA (0xC009, offered
// by 148 only) and ffdhe2048/3072 (listed by the browser, not finishable here).
TEST(Profiles, FirefoxFingerprintsAgainstTheCapture) {
  if (!Installed("python3")) GTEST_SKIP() << "python3 not installed";
  char t[] = "/tmp/nhello-fpff-XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string dir = t;
  auto spec = Spec("firefox");
  ASSERT_TRUE(spec);
  auto hello = tlsclient::PrepareHello(*spec, "door.example");
  ASSERT_TRUE(hello);
  const std::string file = dir + "/firefox.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(hello->message.data()),
                                              std::streamsize(hello->message.size()));
  std::vector<std::string> files = {file};
  for (int n = 0; n < 3; n++)
    files.push_back(std::string(NUMIR_SOURCE_DIR) + "/internal/nhello/testdata/firefoxesr153_hello" +
                    std::to_string(n) + ".bin");
  auto fps = FingerprintsOf(files);
  ASSERT_EQ(fps.size(), files.size()) << fps.front()["error"];
  auto ours = fps[0];
  ASSERT_TRUE(ours.contains("ja4")) << ours["error"];
  // ja4_r: a, sorted suites, sorted extensions, signature schemes.
  const auto our_r = Split(ours["ja4_r"], '_');
  const auto our_ja3 = Split(ours["ja3"], ',');
  ASSERT_EQ(our_r.size(), 4u) << ours["ja4_r"];
  ASSERT_EQ(our_ja3.size(), 5u) << ours["ja3"];
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    auto cap = fps[size_t(n) + 1];
    EXPECT_EQ(cap["ja4"], "t13d1617h2_86a278354501_3cbfd9057e0d");
    EXPECT_EQ(Split(ours["ja4"], '_').at(2), Split(cap["ja4"], '_').at(2));
    const auto cap_r = Split(cap["ja4_r"], '_');
    ASSERT_EQ(cap_r.size(), 4u) << cap["ja4_r"];
    EXPECT_EQ(our_r[0], "t13d1717h2");  // one suite more than the capture's t13d1617h2
    EXPECT_EQ(Without(Split(our_r[1], ','), {"c009"}), Split(cap_r[1], ','));
    EXPECT_EQ(our_r[2], cap_r[2]);
    EXPECT_EQ(our_r[3], cap_r[3]);
    const auto cap_ja3 = Split(cap["ja3"], ',');
    ASSERT_EQ(cap_ja3.size(), 5u) << cap["ja3"];
    EXPECT_EQ(our_ja3[0], cap_ja3[0]);
    EXPECT_EQ(Without(Split(our_ja3[1], '-'), {"49161"}), Split(cap_ja3[1], '-'));
    EXPECT_EQ(our_ja3[2], cap_ja3[2]);
    EXPECT_EQ(Split(our_ja3[3], '-'), Without(Split(cap_ja3[3], '-'), {"256", "257"}));
    EXPECT_EQ(our_ja3[4], cap_ja3[4]);
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace numir::nhello
