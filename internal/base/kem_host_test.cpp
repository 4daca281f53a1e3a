// Our ML-KEM-768 against an independent implementation (@noble/post-quantum under node):
// each side decapsulates what the other encapsulated.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/kem.h"
#include "internal/base/testing.h"

namespace numir::base {
namespace kem_host_test {

using testing::IsOk;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class NobleKem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v node").empty()) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
    modules_ = Shell("bash " + std::string(NUMIR_SOURCE_DIR) + "/tools/deps/noble.sh 2>/dev/null");
    if (modules_.empty()) GTEST_SKIP() << "npm cannot reach its registry: @noble/post-quantum not installed";
  }
  std::string Noble(const std::string& args) {
    return Shell("NOBLE_MODULES='" + modules_ + "' node '" + std::string(NUMIR_TEST_DIR) +
               "/testdata/mlkem/noble_kem.mjs' " + args);
  }
  std::string modules_;
};

TEST_F(NobleKem, EachSideOpensTheOther) {
  // Ours encapsulation key, noble encapsulates, we decapsulate.
  auto key = MlKem768Key::Generate();
  ASSERT_THAT(key, IsOk());
  std::string out = Noble("encap " + HexEncode(key->PublicKey()));
  size_t space = out.find(' ');
  ASSERT_NE(space, std::string::npos) << out;
  auto ct = HexDecode(out.substr(0, space));
  auto ss = HexDecode(out.substr(space + 1));
  ASSERT_THAT(ct, IsOk());
  ASSERT_THAT(ss, IsOk());
  auto mine = key->Decapsulate(*ct);
  ASSERT_THAT(mine, IsOk());
  EXPECT_EQ(*mine, *ss);

  // Noble's key from a seed, we encapsulate, noble decapsulates; both derive the same key
  // from the seed.
  Bytes seed = RandomBytes(kMlKemSeedSize);
  auto ek = HexDecode(Noble("keygen " + HexEncode(seed)));
  ASSERT_THAT(ek, IsOk());
  auto ours = MlKem768Key::FromSeed(seed);
  ASSERT_THAT(ours, IsOk());
  EXPECT_EQ(ours->PublicKey(), *ek);
  auto enc = MlKem768Encapsulate(*ek);
  ASSERT_THAT(enc, IsOk());
  auto theirs = HexDecode(Noble("decap " + HexEncode(seed) + " " + HexEncode(enc->ciphertext)));
  ASSERT_THAT(theirs, IsOk());
  EXPECT_EQ(*theirs, enc->shared_secret);
}

}  // namespace
}  // namespace numir::base
