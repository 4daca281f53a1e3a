// Our device against Debian's wireguard-go (and against itself with obfuscation on), and
// against the protocol's reference daemon (amneziawg-go) with each set of disguises, each in
// network namespaces the test creates. Skipped with the script's reason where the machine
// has no namespaces, no TUN device, no wireguard tools or no reference daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace interop_host_test {

// The test program's directory: <build>/internal/awgdevice.
std::filesystem::path TestDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

std::string Runner() {
  // The runner is built beside the test tree: <build>/tools/awgbench/awgrun.
  auto dir = TestDir();
  if (dir.empty()) return "";
  auto p = dir.parent_path().parent_path() / "tools" / "awgbench" / "awgrun";
  return std::filesystem::exists(p) ? p.string() : "";
}

// Runs a script of tools/awgcheck with its arguments (already quoted for the shell) and
// extra environment settings ("NAME=value ..."); exit 77 is a skip. A skip or a fatal
// failure here ends only this call: a test that runs several checks sees it through Ran().
void RunScript(const std::string& script, const std::string& args, const std::string& env_settings) {
  std::string env = env_settings.empty() ? "" : "env " + env_settings + " ";
  std::string cmd = env + "bash " + NUMIR_SOURCE_DIR + "/tools/awgcheck/" + script + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) GTEST_SKIP() << out;
  EXPECT_EQ(code, 0) << out;
  std::printf("%s", out.c_str());
}

// Runs netns_interop.sh in a mode with extra environment settings.
void RunInterop(const std::string& mode, const std::string& env_settings) {
  std::string runner = Runner();
  if (runner.empty()) GTEST_SKIP() << "awgrun was not built beside the tests";
  RunScript("netns_interop.sh", runner + " " + mode, env_settings);
}

// After RunScript: whether the test may go on to its next run.
bool Ran() { return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure(); }

class Interop : public ::testing::TestWithParam<const char*> {};

TEST_P(Interop, Runs) { RunInterop(GetParam(), ""); }

// Against the newer wireguard-go that tools/awgbench/fetch-wireguard-go.sh puts beside the
// bench (it offloads segmentation on its TUN and UDP sides) and with our TUN offload on and
// off; two of ours with it off on both ends.
TEST(InteropVariants, NewerPeerAndTunOffloadOnAndOff) {
  std::string wggo = std::string(NUMIR_SOURCE_DIR) + "/tools/awgbench/.wireguard-go/usr/bin/wireguard-go";
  struct Run {
    std::string mode, env;
    bool newer_peer;
  } runs[] = {
      {"obfs", "AWGRUN_TUN_OFFLOAD=0", false},
      {"basic", "AWGRUN_TUN_OFFLOAD=0", false},
      {"basic", "WIREGUARD_GO=" + wggo, true},
      {"basic", "WIREGUARD_GO=" + wggo + " AWGRUN_TUN_OFFLOAD=0", true},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.mode + " " + r.env);
    if (r.newer_peer && !std::filesystem::exists(wggo))
      GTEST_SKIP() << "no " << wggo << " (run tools/awgbench/fetch-wireguard-go.sh)";
    RunInterop(r.mode, r.env);
    if (!Ran()) return;
  }
}

// basic: handshake, ping, TCP and UDP both ways with wireguard-go, wg show on our socket;
// rekey: shortened timers; cookie: our side demands cookies; obfs: our device against
// itself with every obfuscation key in use.
INSTANTIATE_TEST_SUITE_P(Namespaces, Interop, ::testing::Values("basic", "rekey", "cookie", "obfs"));

// One set of disguises against the reference daemon. Lines go to both sides, then those of
// one side only: the settings each side must share, and what only one of them knows (our
// <c> tag) or says its own way (a padding range).
struct ParameterSet {
  const char* name;
  std::vector<std::string> both, ours, ref;
  bool cookies = false;  // our side answers handshakes with cookie replies first
};

const char kHeaderKey[] = "c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc";

const ParameterSet kSets[] = {
    {"plain", {}, {}, {}},
    {"fixed_headers", {"h1=1001", "h2=1002", "h3=1003", "h4=1004"}, {}, {}},
    {"ranged_headers", {"h1=100000-100100", "h2=200000-200999", "h3=300000-300010", "h4=400000-499999"}, {}, {}},
    {"junk", {"jc=5", "jmin=30", "jmax=300"}, {}, {}},
    {"padding", {"s1=15", "s2=18", "s3=20", "s4=24"}, {}, {}},
    {"special_packets",
     {"i1=<b 0xc0ffee><t><r 8><rc 4><rd 4>", "i2=<b c0de><d><ds><dz 2>", "i3=<r 0>", "i4=<r 5> text between <rd 3>"},
     {"i5=<c><r 3>"},
     {}},
    {"content_padding", {}, {"content_padding_addition=37"}, {"content_padding_addition=10-60"}},
    {"header_protection", {"s1=12", "s2=13", "s3=14", "s4=15", std::string("header_protection_key=") + kHeaderKey}, {}, {}},
    {"everything",
     {"jc=4", "jmin=40", "jmax=90", "s1=15", "s2=18", "s3=20", "s4=24", "h1=100000-100100", "h2=200000",
      "h3=300000-300010", "h4=400000-400999", "i1=<b 0xc0ffee><t><r 8><rc 4><rd 4>", "i2=<b c0de><dz 2>",
      std::string("header_protection_key=") + kHeaderKey},
     {"content_padding_addition=37", "i3=<c>"},
     {"content_padding_addition=10-60"}},
    {"header_protection_cookies",
     {"s1=12", "s2=13", "s3=14", "s4=15", std::string("header_protection_key=") + kHeaderKey},
     {},
     {},
     true},
};

struct ReferenceCase {
  const ParameterSet* set;
  const char* initiator;  // "ours" or "ref"
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.set->name << ", " << c.initiator << " initiating"; }

std::vector<ReferenceCase> ReferenceCases() {
  std::vector<ReferenceCase> cases;
  for (const auto& s : kSets)
    for (const char* who : {"ours", "ref"}) cases.push_back({&s, who});
  return cases;
}

std::string ShellQuote(const std::string& s) { return "'" + s + "'"; }  // no value holds a quote

class Reference : public ::testing::TestWithParam<ReferenceCase> {};

// The daemon is built once per run by the fixture test awgdevice_reference_peer
// (tools/awgcheck/reference_peer.sh) into <build>/internal/awgdevice/reference-peer, which
// also says why it could not be built where it was not.
TEST_P(Reference, PingsBothWays) {
  const ReferenceCase& c = GetParam();
  std::string runner = Runner();
  if (runner.empty()) GTEST_SKIP() << "awgrun was not built beside the tests";
  auto dir = TestDir() / "reference-peer";
  std::ifstream status_file(dir / "status");
  std::string status;
  if (!status_file || !std::getline(status_file, status))
    GTEST_SKIP() << "the reference daemon was not built: its fixture test awgdevice_reference_peer did not run";
  if (status != "ok") GTEST_SKIP() << "reference daemon: " << status;
  std::string args = runner + " " + (dir / "amneziawg-go").string() + " " + c.initiator;
  for (const auto& l : c.set->both) args += " --both " + ShellQuote(l);
  for (const auto& l : c.set->ours) args += " --ours " + ShellQuote(l);
  for (const auto& l : c.set->ref) args += " --ref " + ShellQuote(l);
  if (c.set->cookies) args += " --cookies";
  RunScript("netns_reference.sh", args, "");
}

// Names like Reference/Reference.PingsBothWays/header_protection_ref; CMake gives every case
// of this suite the fixture that builds the daemon (reference_fixture.cmake).
INSTANTIATE_TEST_SUITE_P(Reference, Reference, ::testing::ValuesIn(ReferenceCases()),
                         [](const auto& info) { return std::string(info.param.set->name) + "_" + info.param.initiator; });

}  // namespace interop_host_test
