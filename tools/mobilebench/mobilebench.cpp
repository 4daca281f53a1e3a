// Times what the service does on every sample of a running tunnel, StatusJSON, and an
// ApplyJSON round trip (the configuration rendered, sent over the engine's configuration
// channel and answered), on an engine with an in-memory adapter and four peers.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "mobile/tunnel.h"

namespace {

std::string Key(bool pub, const numir::base::X25519KeyPair& k) {
  return numir::base::Base64Std.Encode(pub ? k.public_key : k.private_key);
}

template <class F>
double PerCallMicros(int n, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) f(i);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  using namespace numir;
  auto t = mobile::NewTunnel("numirbench0", nullptr);
  t->SetTUNForTesting([]() -> base::Result<awginproc::TunPtr> {
    return awginproc::TunPtr(std::make_shared<awginproc::MemTUN>("numirbench0", 1280, 64));
  });
  if (auto st = t->Start(3); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 1;
  }
  auto own = base::X25519GenerateKey();
  std::string peers;
  for (int i = 0; i < 4; i++) {
    auto k = base::X25519GenerateKey();
    peers += std::string(i ? "," : "") + R"({"publicKey":")" + Key(true, k) + R"(","allowedIPs":["10.9.)" +
             std::to_string(i) + R"(.0/24"],"endpoint":"127.0.0.1:)" + std::to_string(9 + i) + R"(","keepalive":25})";
  }
  auto config = [&](int i) {
    return R"({"privateKey":")" + Key(false, own) + R"(","jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"h1":1001,)" +
           R"("h2":2002,"h3":3003,"h4":4004,"rekeyAfterSeconds":)" + std::to_string(100 + i % 2) + R"(,"peers":[)" +
           peers + "]}";
  };
  if (auto st = t->ApplyJSON(config(0)); !st) {
    std::fprintf(stderr, "apply: %s\n", st.error().message().c_str());
    return 1;
  }
  size_t bytes = 0;
  const int kStatus = 2000, kApply = 300;
  PerCallMicros(100, [&](int) { bytes += t->StatusJSON().size(); });  // warm
  double status_us = PerCallMicros(kStatus, [&](int) { bytes += t->StatusJSON().size(); });
  double apply_us = PerCallMicros(kApply, [&](int i) {
    if (!t->ApplyJSON(config(i))) std::abort();
    bytes += t->StatusJSON().size();
  });
  std::printf("StatusJSON (4 peers): %.1f us per call, %.0f calls/s\n", status_us, 1e6 / status_us);
  std::printf("ApplyJSON round trip (apply, then read the status back): %.1f us per call, %.0f calls/s\n", apply_us,
              1e6 / apply_us);
  std::printf("(%zu bytes of status read)\n", bytes);
  (void)t->Stop();
  return 0;
}
