// identity.json written at once by threads of this process and by a second process: every
// read sees one whole version. The second process is this test binary run again with a
// filter that selects the writer below and the path in the environment.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"

extern char** environ;

namespace numir::clientflow {
namespace identity_process_host_test {

constexpr const char* kWriterEnv = "NUMIR_TEST_IDENTITY_WRITER";
constexpr int kVersions = 150;

// Every field is derived from the client id and long enough that a torn or mixed file
// cannot pass for a version.
std::string Fill(const std::string& id, char tag) {
  std::string out;
  while (out.size() < 6000) out += id + tag;
  return out;
}

Identity Version(const std::string& writer, int i) {
  Identity id;
  id.ClientID = writer + "-" + std::to_string(i);
  id.DeviceKeyPrivate = Fill(id.ClientID, 'd');
  id.DeviceKeyPublic = Fill(id.ClientID, 'D');
  id.TunnelKeyPrivate = Fill(id.ClientID, 't');
  id.TunnelKeyPublic = Fill(id.ClientID, 'T');
  id.NodeID = Fill(id.ClientID, 'n');
  return id;
}

bool Whole(const Identity& id) {
  return !id.ClientID.empty() && id.DeviceKeyPrivate == Fill(id.ClientID, 'd') &&
         id.DeviceKeyPublic == Fill(id.ClientID, 'D') && id.TunnelKeyPrivate == Fill(id.ClientID, 't') &&
         id.TunnelKeyPublic == Fill(id.ClientID, 'T') && id.NodeID == Fill(id.ClientID, 'n');
}

void WriteVersions(const std::string& path, const std::string& writer, std::atomic<int>& failures) {
  for (int i = 0; i < kVersions; ++i) {
    if (!writeJSONPrivate(path, Version(writer, i))) ++failures;
  }
}

// Runs only inside the second process.
TEST(IdentityFile, SecondProcessWriter) {
  const char* path = std::getenv(kWriterEnv);
  if (path == nullptr) GTEST_SKIP() << "started only by IdentityFile.EveryReadIsOneWholeVersion";
  std::atomic<int> failures{0};
  WriteVersions(path, "process", failures);
  EXPECT_EQ(failures.load(), 0);
}

TEST(IdentityFile, EveryReadIsOneWholeVersion) {
  if (std::getenv(kWriterEnv) != nullptr) GTEST_SKIP();
  testutil::TempDir dir;
  const std::string path = dir.Join("identity.json");
  ASSERT_TRUE(writeJSONPrivate(path, Version("seed", 0)));

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kWriterEnv) + "=" + path);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=IdentityFile.SecondProcessWriter";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, torn{0}, reads{0};
  std::string bad;
  std::mutex bad_mu;
  auto reader = [&] {
    Client c{clientSettings{.Dir = dir.path()}};
    while (!done.load()) {
      Identity id;
      auto r = readJSON(path, id);
      ++reads;
      if (!r || !Whole(id)) {
        ++torn;
        std::lock_guard<std::mutex> g(bad_mu);
        if (bad.empty()) bad = r ? id.ClientID : r.error().message();
      }
      // The client's own reader sees the same whole versions.
      if (auto loaded = c.LoadIdentity(); !loaded || !Whole(*loaded)) ++torn;
    }
  };
  std::thread r1(reader), r2(reader);
  std::thread w1(WriteVersions, std::cref(path), "thread-a", std::ref(failures));
  std::thread w2(WriteVersions, std::cref(path), "thread-b", std::ref(failures));
  w1.join();
  w2.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  done = true;
  r1.join();
  r2.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process's writes failed";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << bad;
  EXPECT_GT(reads.load(), 0);
  // Only identity.json is left: no temporary survives its writer.
  auto names = base::ReadDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);
}

}  // namespace
}  // namespace numir::clientflow
