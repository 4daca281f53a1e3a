// The app against a stand-in service that answers with scripted bytes over the real control
// socket: garbage, another protocol, extreme values, an oversized answer and a refusal.
#include <gtest/gtest.h>

#include <cstdio>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/windowsipc/pipe.h"

namespace numir::app {
namespace app_pipe_host_test {

using shell_testing::RecordingShell;
using shell_testing::Session;

bool HavePython() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// Reads up to a newline or the end of the output and drops the newline. An empty line and the end
// of the output both give "", which the loop collecting the requests below uses as its stop.
std::string ReadLine(FILE* f) {
  std::string line;
  for (int ch; (ch = std::fgetc(f)) != EOF && ch != '\n';) line += static_cast<char>(ch);
  return line;
}

TEST(ScriptedService, GarbageAnotherProtocolAndExtremeValues) {
  if (!HavePython()) GTEST_SKIP() << "python3 not installed";
  auto d = base::MkdirTemp("", "numir-app-scripted-*");
  ASSERT_TRUE(d.has_value());
  std::string dir = *d, sock = dir + "/numir-service", script = dir + "/scripted_service.py";
  ASSERT_TRUE(base::WriteFile(script, base::testing::ReadTestdata("scripted_service.py"), 0755).has_value());
  // The counters, times and numbers sit at the two ends of the signed 64-bit range. The lists are
  // odd too: both locations share the id "a", one country is empty, and "nope" matches no listed
  // id.
  const std::string extreme =
      R"({"v":1,"ok":true,"status":{"v":1,"phase":"connected","protected":true,)"
      R"("rxBytes":9223372036854775807,"txBytes":-9223372036854775808,)"
      R"("countersAtUnixMs":-9223372036854775808,"sessionStartUnixMs":9223372036854775807,)"
      R"("nextAttemptInSec":9223372036854775807,"handshakeAgeSec":-9223372036854775808,"rung":-1,)"
      R"("servers":{"locations":[{"id":"a","country":"deu","n":-9223372036854775808,"available":true},)"
      R"({"id":"a","country":"","available":false}],"live":{"country":"deu","n":9223372036854775807},)"
      R"("trying":{"country":"zz"},"selected":"nope"}}})";
  // The extreme answer goes through JSON as a string: escape its quotes.
  std::string quoted;
  // Escaping the quotes alone is enough because the text holds no backslashes or control
  // characters: {"v":1 becomes {\"v\":1.
  for (char ch : extreme) {
    if (ch == '"') quoted += '\\';
    quoted += ch;
  }
  // Six answers, one for each entry of steps and in the same order. The strings carry reply text
  // as it stands, while the two objects give only a count of locations.
  std::string list = std::string("[") + R"("not json",)" +
                     R"("{\"v\":2,\"ok\":true,\"status\":{\"phase\":\"connected\"}}",)" + "\"" + quoted + "\"," +
                     R"({"locations":3000},{"locations":1000},)" +
                     R"("{\"v\":1,\"ok\":false,\"error\":\"refused\",\"status\":{\"phase\":\"error\"}}"])";
  ASSERT_TRUE(base::WriteFile(dir + "/answers.json", list, 0600).has_value());
  FILE* server = ::popen(("/usr/bin/python3 " + script + " " + sock + " " + dir + "/answers.json").c_str(), "r");
  ASSERT_NE(server, nullptr);
  // Waiting for this line keeps the app's first call from racing the script's start.
  ASSERT_EQ(ReadLine(server), "ready");

  Session session;
  RecordingShell shell(session, dir);
  std::vector<bKind> kinds;
  std::vector<size_t> locations;
  pageParts parts;
  // Records each build of the home page, so the lists show which answers caused a rebuild as well
  // as what was drawn.
  parts.home = [&](int, int, bKind kind, const view& v) {
    kinds.push_back(kind);
    locations.push_back(v.st.servers ? v.st.servers->locations.size() : 0);
    return pageOut{};
  };
  base::ManualClock clock;
  App app(shell, clock, [&](const base::Context& ctx, const windowsipc::Request& req) {
    windowsipc::ClientOptions o;
    o.address = sock;
    o.dial_deadline = 2 * base::Second;
    return windowsipc::CallReq(ctx, req, o);
  });
  app.setPages(parts);
  (void)app.start({"numir-app.exe", "--tray"});
  struct Step {
    std::string name;
    bool reachable;
    std::string tip;
  } steps[] = {
      {"not JSON: never answered, so not answering at once", false, "NUMIR · the service is not answering"},
      {"protocol 2", false, "NUMIR · the service is not answering"},
      {"extreme values", true, "NUMIR · connected"},
      {"too large after a success: within the grace", true, "NUMIR · connected"},
      {"a thousand locations", true, "NUMIR · connected"},
      {"a refusal keeps the status", true, "NUMIR · connected"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    // Step 0 checks what start's own call left behind. Each later step makes one more call, so
    // step i sees answer i.
    if (i > 0) app.onPower(3);
    const auto& s = steps[i];
    EXPECT_EQ(app.link().snap().reachable, s.reachable) << s.name;
    EXPECT_EQ(shell.tip, s.tip) << s.name;
  }
  // Six answers give three builds: the first failure, the extreme status and the thousand
  // locations. The second failure, the oversized answer and the refusal leave the page as it was.
  EXPECT_EQ(kinds, (std::vector<bKind>{kKindNoService, kKindConnected, kKindConnected}));
  EXPECT_EQ(locations, (std::vector<size_t>{0, 2, 1000}));
  // The refusal came last with a status of its own, yet the thousand locations are still held.
  EXPECT_EQ(app.link().snap().st.servers->locations.size(), 1000u);
  std::vector<std::string> seen;
  // Ends when the script closes its output, so pclose afterwards collects its exit code.
  for (std::string line; !(line = ReadLine(server)).empty();) seen.push_back(line);
  EXPECT_EQ(::pclose(server), 0);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "status/запуск приложения");
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], "status/повтор: служба не ответила");
  (void)base::RemoveAll(dir);
}

}  // namespace app_pipe_host_test
}  // namespace numir::app
