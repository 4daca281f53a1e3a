// Timing of Load and Save of a full status book (16 networks of 300 doors, three rungs
// each) and of View over 300 doors. Build without sanitizers for meaningful figures, e.g.
//   cmake -S . -B out/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUMIR_TESTS=OFF
//   ninja -C out/rel tools/statusbench/statusbench && out/rel/tools/statusbench/statusbench
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/os.h"
#include "internal/serverstatus/judge.h"

namespace {

namespace ss = numir::serverstatus;

double NsPerOp(const std::function<void()>& op, int min_ms = 1500) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; i++) op();  // warm up
  long iters = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    op();
    ++iters;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(min_ms));
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(iters);
}

volatile size_t sink;

}  // namespace

int main() {
  const int64_t now = 1767225600000;
  ss::Book book;
  for (int c = 0; c < 16; ++c) {
    const std::string key = "wifi:" + std::to_string(1000 + c);
    ss::Context* ctx = book.Ctx(key, now - c * 60000, true);
    for (int d = 0; d < 300; ++d) {
      const std::string id = "node-" + std::to_string(d);
      ss::Door* door = ctx->Door(id, true);
      std::vector<ss::CheckResult> results;
      for (const char* fam : {"awg", "ntls", "xray-vision"}) {
        results.push_back({id, std::string(fam) + "-t", fam, d % 7 == 0 ? "no-answer" : "ok", "handshake", 1200, 16384, 16384, ""});
      }
      (void)door->Record(results, now - c * 60000 - d, key + "|" + id);
    }
  }
  for (int i = 0; i < 60; ++i) book.Spend(now - i * 1000, false);

  auto dir = numir::base::MkdirTemp("", "statusbench-*");
  if (!dir) {
    std::fprintf(stderr, "statusbench: no temporary directory: %s\n", dir.error().message().c_str());
    return 1;
  }
  const std::string path = numir::base::Join(*dir, std::string(ss::kBookFile));
  if (auto s = ss::Save(path, &book, now); !s) {
    std::fprintf(stderr, "statusbench: save: %s\n", s.error().message().c_str());
    return 1;
  }
  const size_t size = book.Marshal().size();
  const double load = NsPerOp([&] { sink = ss::Load(path)->Contexts.size(); });
  const double save = NsPerOp([&] { sink = ss::Save(path, &book, now) ? 1 : 0; });
  const double marshal = NsPerOp([&] { sink = book.Marshal().size(); });
  const double parse = NsPerOp([&, text = book.Marshal()] { sink = ss::Parse(text).Contexts.size(); });

  const ss::Context& cur = book.Contexts.begin()->second;
  std::vector<ss::Facts> facts;
  for (const auto& [id, door] : cur.Doors) {
    ss::Facts f;
    f.Issued = true;
    f.Checkable = true;
    f.Network = "ok";
    f.Door = &door;
    f.Now = numir::base::Time::FromUnixMilli(now + 120000);
    facts.push_back(f);
  }
  const double view = NsPerOp([&] {
    size_t n = 0;
    for (const ss::Facts& f : facts) n += ss::View(f).Word.size();
    sink = n;
  });
  (void)numir::base::RemoveAll(*dir);

  std::printf("book: 16 contexts x 300 doors x 3 rungs, %zu bytes\n", size);
  std::printf("Load (read + parse)   %10.2f ms\n", load / 1e6);
  std::printf("Save (prune + durable)%10.2f ms\n", save / 1e6);
  std::printf("  Marshal alone       %10.2f ms\n", marshal / 1e6);
  std::printf("  Parse alone         %10.2f ms\n", parse / 1e6);
  std::printf("View over %zu doors   %10.2f us (%.0f ns a door)\n", facts.size(), view / 1e3,
              view / static_cast<double>(facts.size()));
  return 0;
}
