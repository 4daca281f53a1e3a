// tunrun IFNAME MTU CONFIG STATUS: starts the portable tunnel on a new TUN interface
// (StartNamed), applies the tunnel configuration JSON read from CONFIG (ApplyJSON) and writes
// StatusJSON to STATUS every 200 ms until SIGTERM, then stops the tunnel. Meant for test
// namespaces. With TUNRUN_UAPI=FILE the engine gets FILE as its own configuration text
// instead of ApplyJSON (CONFIG is still read).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/os.h"
#include "mobile/tunnel.h"

using namespace numir;

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

namespace {
class StderrLog : public mobile::Logger {
 public:
  void Log(const std::string& line) override { std::fprintf(stderr, "tunrun: %s\n", line.c_str()); }
};

// Writes the file at `path` to the engine's configuration channel and reads its answer.
base::Status SendEngineText(mobile::Tunnel& t, const char* path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto conn = t.engine().Dial();
  if (!conn) return base::Fail(conn.error());
  if (auto st = (*conn)->Write(*text); !st) return st;
  std::string answer;
  uint8_t buf[256];
  while (answer.find('\n') == std::string::npos) {
    auto n = (*conn)->Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)(*conn)->Close();
  if (answer.rfind("errno=0", 0) != 0) return base::Fail(base::NewError("engine answered: " + answer));
  return base::Ok();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: tunrun IFNAME MTU CONFIG STATUS\n");
    return 2;
  }
  auto cfg = base::ReadFile(argv[3]);
  if (!cfg) {
    std::fprintf(stderr, "tunrun: %s\n", cfg.error().message().c_str());
    return 1;
  }
  auto t = mobile::NewTunnel(argv[1], std::make_shared<StderrLog>());
  if (auto st = t->StartNamed(argv[1], std::atoll(argv[2])); !st) {
    std::fprintf(stderr, "tunrun: start: %s\n", st.error().message().c_str());
    return 1;
  }
  if (const char* text = std::getenv("TUNRUN_UAPI"); text && *text) {
    // The configuration goes to the engine as its own configuration text, without ApplyJSON.
    if (auto st = SendEngineText(*t, text); !st) {
      std::fprintf(stderr, "tunrun: engine text: %s\n", st.error().message().c_str());
      return 1;
    }
  } else if (auto st = t->ApplyJSON(*cfg); !st) {
    std::fprintf(stderr, "tunrun: apply: %s\n", st.error().message().c_str());
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  const std::string status = argv[4];
  while (!g_stop) {
    std::string s = t->StatusJSON();
    if (base::WriteFile(status + ".tmp", s, 0600)) (void)base::Rename(status + ".tmp", status);
    usleep(200 * 1000);
  }
  (void)t->Stop();
  return 0;
}
