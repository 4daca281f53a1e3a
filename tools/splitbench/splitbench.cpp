// splitbench: how long the limits take to load, how many Permitted lookups run per
// second on one core, and how long BuildPlan takes and how much heap it needs at its peak.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/splitcore/limits.h"
#include "internal/splitcore/plan.h"

// Heap accounting: every allocation of the process goes through these.
namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void Note(void* p) {
  if (!p) return;
  size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Note(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace numir::splitcore;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Text(const Policy& set) {
  std::string out;
  for (const Prefix& p : set) out += p.String() + "\n";
  return out;
}

std::string Overlay(const std::string& body) {
  return "# numir-overlay rev=bench sha256=" + numir::base::HexEncode(numir::base::Sha256(body)) + "\n" + body + "\n";
}

void Bench(const char* name, const PlanInput& in) {
  std::vector<double> times;
  size_t peak = 0;
  Plan last;
  for (int i = 0; i < 7; ++i) {
    size_t base = g_live.load();
    g_peak.store(base);
    auto t0 = Clock::now();
    auto p = BuildPlan(in);
    times.push_back(Ms(Clock::now() - t0));
    peak = std::max(peak, g_peak.load() - base);
    if (!p) {
      std::printf("%s: %s\n", name, p.error().message().c_str());
      return;
    }
    last = std::move(*p);
  }
  std::sort(times.begin(), times.end());
  std::printf("BuildPlan %-36s mode=%-16s direct=%zu add=%zu unregistered=%zu overlay=%d  "
              "median %.2f ms (min %.2f, max %.2f)  heap peak %.2f MiB\n",
              name, last.Mode.c_str(), last.Direct.size(), last.Add.size(), last.Unregistered.size(),
              last.OverlayUsed, times[times.size() / 2], times.front(), times.back(), peak / 1048576.0);
}

}  // namespace

int main() {
  size_t before = g_live.load();
  auto t0 = Clock::now();
  const Limits& l = loadLimits();
  std::printf("loadLimits: %.2f ms (%zu IPv4 + %zu IPv6 registry blocks, %zu allow, %zu deny; heap %.2f MiB)\n",
              Ms(Clock::now() - t0), l.V4Registry.size(), l.V6Registry.size(), l.ForeignAllow.size(),
              l.ForeignDeny.size(), (g_live.load() - before) / 1048576.0);

  std::mt19937_64 rng(42);
  constexpr int kLookups = 2'000'000;
  struct Mix {
    const char* name;
    std::vector<Prefix> prefixes;
  };
  std::vector<Mix> mixes(3);
  mixes[0].name = "random IPv4 /24 (mostly misses, scans the allow list)";
  mixes[1].name = "registry blocks and sub-blocks (hits)";
  mixes[2].name = "random IPv6 /48 in 2000::/4";
  for (int i = 0; i < kLookups; ++i) {
    uint32_t r = static_cast<uint32_t>(rng());
    mixes[0].prefixes.push_back(NewPrefix(Address::V4(r >> 24, r >> 16, r >> 8, r), 24));
    const Prefix& b = l.V4Registry[rng() % l.V4Registry.size()];
    mixes[1].prefixes.push_back(NewPrefix(b.Addr, std::min(32, b.Bits + static_cast<int>(rng() % 4))));
    std::array<uint8_t, 16> a{};
    uint64_t h = rng();
    for (int k = 0; k < 6; ++k) a[k] = static_cast<uint8_t>(h >> (8 * k));
    a[0] = static_cast<uint8_t>(0x20 | (a[0] & 0x0f));
    mixes[2].prefixes.push_back(NewPrefix(*Address::FromBytes(a), 48));
  }
  for (const Mix& m : mixes) {
    size_t hits = 0;
    auto s = Clock::now();
    for (const Prefix& p : m.prefixes) hits += Permitted(p);
    double ms = Ms(Clock::now() - s);
    std::printf("Permitted %-55s %.2f M lookups/s (%zu of %d permitted)\n", m.name, kLookups / ms / 1000.0, hits,
                kLookups);
  }

  const std::vector<std::string> resolvers = {"8.8.8.8", "1.1.1.1", "9.9.9.9"};
  Policy picked;
  for (size_t i = 0; i < l.V4Registry.size() && picked.size() < 1500; i += 3) {
    if (l.V4Registry[i].Bits >= 20) picked.push_back(l.V4Registry[i]);
  }
  std::string overlay = Overlay(Text(picked).substr(0, Text(picked).size() - 1));
  Bench("overlay of 1500 prefixes, budget 8192",
       PlanInput{.Infra = "", .Base = "", .Overlay = overlay, .Pins = {}, .Reserved = {}, .Alive = resolvers,
                 .Lockdown = false, .V6Direct = true, .ExcludeRoutes = false, .RouteBudget = 8192});
  const std::string registry = std::string(*EmbeddedFile("limits/ru-registry-v4.txt")) +
                               std::string(*EmbeddedFile("limits/ru-registry-v6.txt"));
  for (int budget : {0, 8192}) {
    std::string name = "whole registry as Base, budget " + std::to_string(budget);
    Bench(name.c_str(), PlanInput{.Infra = "", .Base = registry, .Overlay = "", .Pins = {}, .Reserved = {},
                                 .Alive = resolvers, .Lockdown = false, .V6Direct = true, .ExcludeRoutes = false,
                                 .RouteBudget = budget});
  }
  std::string name = "whole registry as Base, budget 32768";
  Bench(name.c_str(), PlanInput{.Infra = "", .Base = registry, .Overlay = "", .Pins = {}, .Reserved = {},
                               .Alive = resolvers, .Lockdown = false, .V6Direct = true, .ExcludeRoutes = false,
                               .RouteBudget = 32768});
  return 0;
}
