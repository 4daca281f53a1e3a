#include "internal/base/x509.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace numir::base {
namespace x509_host_test {

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The openssl command is the oracle: it names the key's digest and the window.
TEST(X509, FactsAgreeWithTheOpensslCommand) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl command not installed";
  const std::string dir = "/tmp/numir-x509-" + std::to_string(::getpid());
  const std::string in = "cd " + dir + " && ";
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  for (const char* key : {"-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-newkey rsa:2048", "-newkey ed25519"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(std::system((in + "openssl req -x509 " + key + " -nodes -keyout k.pem -out c.pem -subj /CN=d -days 9" +
                           " >/dev/null 2>&1 && openssl x509 -in c.pem -outform der -out c.der")
                              .c_str()),
              0);
    const std::string want_digest =
        Output(in + "openssl x509 -in c.pem -noout -pubkey | openssl pkey -pubin -outform der | openssl dgst -sha256 -r");
    const std::string dates = Output(in + "openssl x509 -in c.der -inform der -noout -startdate -enddate -dateopt iso_8601");
    const std::string der = Slurp(dir + "/c.der");
    auto f = ParseCertFacts(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(HexEncode(Sha256(f->spki)), want_digest.substr(0, 64));
    // notBefore=2026-12-17 02:50:00Z
    auto iso = [](std::string s) {
      s[10] = 'T';
      return s;
    };
    const size_t b = dates.find("notBefore=") + 10, a = dates.find("notAfter=") + 9;
    EXPECT_EQ(f->not_before.FormatRFC3339(), iso(dates.substr(b, 20))) << dates;
    EXPECT_EQ(f->not_after.FormatRFC3339(), iso(dates.substr(a, 20))) << dates;
    EXPECT_EQ(f->not_after.Sub(f->not_before), 9 * 24 * Hour);

    std::string cut = der.substr(0, der.size() - 1);
    EXPECT_FALSE(ParseCertFacts(std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size())));
    std::string longer = der + "x";
    auto r = ParseCertFacts(std::span(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCertParse));
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace numir::base
