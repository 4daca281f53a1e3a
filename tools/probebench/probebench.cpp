// probebench judge            Judge of a 1 MiB exact-bytes answer: time per judgement.
// probebench check PROFILE[,PROFILE...] RESOLVER NAME LARGE
//                             one heavy check per profile (of the profile's carrier family,
//                             awg without one), all at once, with the given proof target: wall
//                             and CPU time, peak RSS and peak thread count.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/carryprobe/carryprobe.h"
#include "internal/routecheck/routecheck.h"

namespace {

using namespace numir;

long statusField(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int judge() {
  std::string body(1048576, 'x');
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1048576\r\n\r\n" + body;
  carryprobe::Target t{.Host = "h", .Path = "/v1/bytes/1048576", .Kind = "exact_bytes", .Bytes = 1048576,
                       .SHA256 = base::HexEncode(base::Sha256(body)), .ContentType = "application/octet-stream"};
  auto q = carryprobe::Ask("bench", nullptr, t);
  if (!q) return 1;
  std::vector<uint8_t> bytes(answer.begin(), answer.end());
  const int n = 200;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  for (int i = 0; i < n; ++i)
    if (!q->Judge(bytes, true).passed) return 1;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("judge 1 MiB exact_bytes with digest: %.3f ms per answer, %.0f MiB/s, cpu %.3f ms per answer\n",
              wall * 1000 / n, n / wall, (cpuSeconds() - c0) * 1000 / n);
  return 0;
}

int check(int argc, char** argv) {
  // PROFILE may name several files, comma-separated: one check each, all at once.
  std::vector<std::string> profiles;
  for (std::string list = argv[2]; !list.empty();) {
    size_t comma = list.find(',');
    std::ifstream f(list.substr(0, comma));
    std::stringstream ss;
    ss << f.rdbuf();
    profiles.push_back(ss.str());
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  routecheck::SetProofForTesting(routecheck::ProofTarget{argv[3], argv[4], {}, argv[5], "192.0.2.1:9"});
  routecheck::Register();
  int n = int(profiles.size());
  long threads0 = statusField("Threads:");
  std::atomic<long> peak_threads{threads0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      long t = statusField("Threads:");
      if (t > peak_threads) peak_threads = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  std::vector<routecheck::Result> results(static_cast<size_t>(n));
  std::vector<std::thread> runs;
  for (int i = 0; i < n; ++i) {
    auto p = routecheck::profile(profiles[size_t(i)]);
    std::string family = p && !p->Carrier.empty() ? p->Carrier : "awg";
    runs.emplace_back([&, i, family] {
      results[size_t(i)] = routecheck::Check(base::Background(), {"node", "t", family, profiles[size_t(i)]}, {});
    });
  }
  for (auto& r : runs) r.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  watch.join();
  for (const auto& r : results) std::printf("result %s %s %s up=%ld down=%ld ms=%ld\n", r.Outcome.c_str(), r.Stage.c_str(), r.Why.c_str(), long(r.Up), long(r.Down), long(r.Ms));
  std::printf("%d check(s) at once: wall %.2f s, cpu %.2f s, peak RSS %ld kB, threads %ld before, %ld at peak, %ld after\n", n,
              wall, cpuSeconds() - c0, statusField("VmHWM:"), threads0, long(peak_threads), statusField("Threads:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "judge") return judge();
  if (argc >= 6 && std::string(argv[1]) == "check") return check(argc, argv);
  std::fprintf(stderr, "usage: probebench judge | probebench check PROFILE[,PROFILE...] RESOLVER NAME LARGE\n");
  return 2;
}
