#include "internal/base/stacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace numir::base {
namespace stacks_test {

TEST(Stacks, SeesEveryThreadOfTheProcess) {
  int before = LiveThreadCount();
  EXPECT_GE(before, 1);
  std::atomic<bool> stop{false};
  std::jthread extra([&] {
    while (!stop) std::this_thread::yield();
  });
  EXPECT_EQ(LiveThreadCount(), before + 1);
  std::string list = ThreadList();
  size_t lines = 0;
  for (size_t p = 0; (p = list.find("thread ", p)) != std::string::npos; p += 7) ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(before + 1)) << list;
  stop = true;
}

TEST(Stacks, CallerBacktraceHasFrames) {
  std::string bt = CallerBacktrace();
  EXPECT_GE(std::count(bt.begin(), bt.end(), '\n'), 2) << bt;
}

TEST(Stacks, CurrentThreadIDNamesAListedThread) {
  const uint64_t self = CurrentThreadID();
  uint64_t other = 0;
  std::thread([&] { other = CurrentThreadID(); }).join();
  EXPECT_NE(self, other);
  const std::string list = ThreadList();
  EXPECT_NE(list.find("thread " + std::to_string(self) + " "), std::string::npos) << list;
}

}  // namespace
}  // namespace numir::base
