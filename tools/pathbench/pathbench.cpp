// Timing of RedactDetail on 2 KiB details and of Begin on a 64-rung ladder with a memory
// of 16 networks. Build without sanitizers for meaningful figures, e.g.
//   cmake -S . -B out/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUMIR_TESTS=OFF
//   ninja -C out/rel tools/pathbench/pathbench && out/rel/tools/pathbench/pathbench
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "internal/pathplan/planner.h"
#include "internal/pathv2/redact.h"

namespace {

using numir::pathplan::Request;
using numir::pathplan::Rung;

double NsPerOp(const std::function<void()>& op, int min_ms = 1500) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 20; i++) op();  // warm up
  long iters = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    for (int i = 0; i < 50; i++) op();
    iters += 50;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(min_ms));
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(iters);
}

std::string Fill(const std::string& unit, size_t size) {
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  s.append(size - s.size(), 'x');
  return s;
}

volatile size_t sink;

}  // namespace

int main() {
  const size_t kDetail = 2048;
  struct Detail {
    const char* name;
    std::string text;
  } details[] = {
      {"words only", Fill("dial failed: handshake did not complete within budget; ", kDetail)},
      {"mixed", Fill("dial 10.0.0.5:443 failed via [2001:db8::7]:8443 at 12:30:45 (mac aa:bb:cc:dd:ee:ff); ", kDetail)},
      {"address-dense", Fill("203.0.113.9 fe80::1%eth0 ::ffff:10.0.0.1 100.64.3.9 ", kDetail)},
      {"colon runs", Fill("a:b:c:d:e:f:1:2:3:4:5:6:7:8:9 ", kDetail)},
  };
  std::printf("RedactDetail, %zu-byte details\n", kDetail);
  for (const Detail& d : details) {
    double ns = NsPerOp([&] { sink = numir::pathv2::RedactDetail(d.text).size(); });
    std::printf("  %-14s %9.1f us/op  %7.1f MB/s\n", d.name, ns / 1000, kDetail / ns * 1000);
  }

  // A memory of 16 networks, the walk's own holding holds and verdicts on every door.
  const int64_t now = 1767225600000;
  const std::string net = "ip=dual;t=wifi;w=0123456789ab";
  std::string doc = R"({"v":1,"nets":{)";
  const char* carriers[] = {"", "ntls", "xray-vision", "xray-xhttp", "hysteria2", "web", "ntls-alt", "xray-grpc"};
  for (int n = 0; n < 16; n++) {
    std::string key = n == 0 ? net : "t=wifi;w=" + std::to_string(100000000000 + n);
    doc += std::string(n ? "," : "") + "\"" + key + "\":{\"seen\":" + std::to_string(now - n * 1000) +
           ",\"verdicts\":{\"p:ntls\":{\"state\":\"dead\",\"at\":" + std::to_string(now - 30000) +
           ",\"epoch\":\"e1\"},\"u:udp\":{\"state\":\"alive\",\"at\":" + std::to_string(now - 1000) + "}},\"holds\":{";
    for (int i = 0; i < 64; i += 3) {
      doc += std::string(i ? "," : "") + "\"d" + std::to_string(i / 8) + "/k" + std::to_string(i) +
             "\":{\"n\":1,\"until\":" + std::to_string(now + 20000) + ",\"lastFail\":" + std::to_string(now - 5000) +
             ",\"why\":\"" + (i % 2 ? "tls_timeout" : "no_handshake") + "\",\"epoch\":\"e1\",\"recent\":[" +
             std::to_string(now - 5000) + "]}";
    }
    doc += "},\"lkg\":\"d3/k25\",\"lkgAt\":" + std::to_string(now - 60000) + "}";
  }
  doc += "}}";
  auto mem = numir::pathplan::NewMemory("salt");
  mem->Unmarshal(doc);

  Request manual;
  manual.Platform = "windows";
  manual.Mode = "manual";
  manual.Epoch = "e1";
  for (int i = 0; i < 64; i++) {
    Rung r;
    r.Index = i;
    r.Key = "k" + std::to_string(i);
    r.Node = "d" + std::to_string(i / 8);
    r.Carrier = carriers[i % 8];
    r.Outer = !r.Carrier.empty();
    r.Addrs = 1 + i % 3;
    r.Domain = "h" + std::to_string(i / 16);
    r.RaceKey = i % 8 == 0 ? "rk" : "";
    manual.Rungs.push_back(r);
  }
  Request retry = manual;
  retry.Mode = "retry";
  auto clock = [&] { return numir::base::Time::FromUnixMilli(now); };
  auto refuse = [](std::string_view, const std::function<void()>&) { return false; };
  std::printf("Begin, 64 rungs, memory of 16 networks\n");
  for (const Request* q : {&manual, &retry}) {
    double ns = NsPerOp([&] {
      numir::pathplan::Planner p(mem, clock, refuse, numir::pathplan::kDefaultBudget);
      sink = static_cast<size_t>(p.Begin(net, *q).Rung);
    });
    std::printf("  mode %-7s %9.1f us/op\n", q->Mode.c_str(), ns / 1000);
  }
  // The door-check ordering: one fresh walk per position until the ladder is used up.
  double ns = NsPerOp(
      [&] {
        Request q = manual;
        while (!q.Rungs.empty()) {
          numir::pathplan::Planner p(mem, clock, refuse, numir::pathplan::kDefaultBudget);
          auto d = p.Begin(net, q);
          if (d.Action != "try" || d.Rung < 0) break;
          q.Rungs.erase(q.Rungs.begin() + d.Rung);
          for (size_t i = 0; i < q.Rungs.size(); i++) q.Rungs[i].Index = static_cast<int64_t>(i);
        }
        sink = q.Rungs.size();
      },
      3000);
  std::printf("  full ordering of 64 rungs (64 walks) %9.1f us\n", ns / 1000);
  return 0;
}
