// The update client against a real TLS server (openssl s_server) on loopback.
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/tlsclient/peer_host_test.h"
#include "internal/winupdate/https_internal.h"
#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {
namespace https_host_test {

using base::testing::IsOk;
using namespace numir::tlsclient::testing;

// Makes fresh certificates in a temporary folder for each test and serves files from there. The
// clients dial loopback but ask for the real update host, so the name check runs as it would in
// use.
class UpdateTLS : public ::testing::Test {
 protected:
  std::string dir;
  std::vector<std::unique_ptr<Peer>> peers;

  void SetUp() override {
    if (!Installed("openssl")) GTEST_SKIP() << "openssl command not installed (Debian package openssl)";
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-cryptography not installed";
    }
    auto d = base::MkdirTemp("", "winupdate-tls-*");
    ASSERT_THAT(d, IsOk());
    dir = *d;
    std::string gen = base::testing::Testdata("make_certs.py");
    // The script is given the update host, the name the client will check for.
    ASSERT_EQ(std::system(("python3 " + gen + " " + dir + " " + std::string(UpdateHost())).c_str()), 0);
    ASSERT_THAT(base::MkdirAll(dir + "/www/download/windows", 0700), IsOk());
  }
  void TearDown() override {
    // The servers work inside dir, so they are dropped before it is removed.
    peers.clear();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
  // Serves dir/www over TLS with the named certificate; returns the port.
  int Serve(const std::string& cert) {
    // The cd matters because -WWW serves files relative to the working directory. With exec,
    // openssl takes the shell's place, so the process the peer started is the server itself.
    int port = FreePort();
    std::string cmd = "cd " + dir + "/www && exec openssl s_server -quiet -WWW -naccept 8 -accept 127.0.0.1:" +
                      std::to_string(port) + " -cert " + dir + "/" + cert + ".pem -key " + dir + "/" + cert + ".key";
    peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"sh", "-c", cmd}));
    auto c = Connect(port);
    if (c) (void)c->Close();  // only waited for the listener
    return port;
  }
  // Trusts the test's own CA only. ConnectTo changes the dialled address, not the name TLS
  // verifies, and the empty Timeout leaves Download's own limit in force.
  Client ClientFor(int port) {
    auto roots = std::make_shared<tlsclient::RootPool>();
    EXPECT_THAT(roots->AddPEM(ReadText(dir + "/ca.pem")), IsOk());
    return Client{NewHTTPSTransport({roots, "127.0.0.1:" + std::to_string(port)}), {}};
  }
};

TEST_F(UpdateTLS, ChainAndNameAreChecked) {
  const std::string body = "MZ installer over TLS";
  ASSERT_THAT(base::WriteFile(dir + "/www/download/windows/a.exe", body, 0600), IsOk());
  const std::string url = "https://" + std::string(UpdateHost()) + "/download/windows/a.exe";

  // The accepted case comes first: it shows that server, roots and file work, so the refusals
  // below come from the certificates.
  Client good = ClientFor(Serve("good"));
  auto path = Download(base::Background(), &good, url, dir + "/updates", static_cast<int64_t>(body.size()));
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*base::ReadFile(*path), body);

  for (const std::string cert : {"wrongname", "selfsigned", "expired"}) {
    Client c = ClientFor(Serve(cert));
    auto got = Download(base::Background(), &c, url, dir + "/refused", static_cast<int64_t>(body.size()));
    ASSERT_FALSE(got) << cert;
    // Looking for "certificate" in the message tells a refused certificate from a server that
    // could not be reached.
    EXPECT_TRUE(got.error().message().find("certificate") != std::string::npos) << cert << ": " << got.error().message();
    // The handshake fails before Download creates its part file, so the folder is empty or absent.
    auto left = base::ReadDir(dir + "/refused");
    EXPECT_TRUE(!left || left->empty()) << cert;
  }
}

}  // namespace https_host_test
}  // namespace numir::winupdate
