/*
 * Checks the toolkit's system services without touching the desktop. A ServicesApi is filled with
 * lambdas, and those for the clipboard, links and windows write their calls down as text, so a
 * test can compare the sequence as well as the result. The clipboard, link and motion tests share
 * one configurable fake, while the window search and the adapter cache fill in just the members
 * they need.
 */
#include "internal/windowsui/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace services_test {
using namespace numir::windowsui;

// The lambdas capture this, so the fake has to outlive the tables Api() hands out and must stay at
// one address. The flags are read when a call happens, not when the table is made, and tables from
// the same fake share one call list.
struct FakeServices {
  std::vector<std::string> calls;
  bool open_ok = true, alloc_ok = true, lock_ok = true, set_ok = true;
  std::optional<uint32_t> animation;
  std::u16string set_units;
  std::u16string memory;  // the global block's contents
  int live_blocks = 0;    // made, neither freed nor owned by the clipboard
  ServicesApi Api() {
    ServicesApi api;
    api.shell_open = [this](const std::u16string& t) { calls.push_back("open " + std::to_string(t.size())); };
    api.open_clipboard = [this](uintptr_t) {
      calls.push_back("OpenClipboard");
      return open_ok;
    };
    api.empty_clipboard = [this] { calls.push_back("EmptyClipboard"); };
    api.close_clipboard = [this] { calls.push_back("CloseClipboard"); };
    api.global_alloc = [this](size_t bytes) -> uintptr_t {
      calls.push_back("GlobalAlloc " + std::to_string(bytes));
      if (!alloc_ok) return 0;
      ++live_blocks;
      // Two bytes make one UTF-16 unit, so 4 bytes give 2 units. The '?' filling shows up in
      // set_units if the copy leaves a unit unwritten, the final zero included.
      memory.assign(bytes / 2, u'?');
      return 7;
    };
    api.global_lock = [this](uintptr_t b) -> void* {
      calls.push_back("GlobalLock " + std::to_string(b));
      return lock_ok ? memory.data() : nullptr;
    };
    api.global_unlock = [this](uintptr_t b) { calls.push_back("GlobalUnlock " + std::to_string(b)); };
    api.set_clipboard_text = [this](uintptr_t b) {
      calls.push_back("SetClipboardData " + std::to_string(b));
      if (!set_ok) return false;
      set_units = memory;
      --live_blocks;  // the clipboard's now
      return true;
    };
    api.global_free = [this](uintptr_t b) {
      calls.push_back("GlobalFree " + std::to_string(b));
      --live_blocks;
    };
    api.client_area_animation = [this] { return animation; };
    return api;
  }
};

TEST(ServicesTest, OpenURLWithAnEmptyTargetStartsNothing) {
  FakeServices f;
  OpenURLWith(f.Api(), "");
  EXPECT_TRUE(f.calls.empty());
  // The recorded number is the length in UTF-16 units without a terminator: 7 for "mailto:" and 3
  // for "a@b".
  OpenURLWith(f.Api(), "mailto:a@b");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"open 10"}));
}

TEST(ServicesTest, CopyTextClosesTheClipboardAndFreesAnUnownedBlockOnEveryWayOut) {
  struct Case {
    const char* name;
    std::string text;
    bool open_ok, alloc_ok, lock_ok, set_ok, want;
    std::vector<std::string> calls;
  };
  // For "x" the block holds one unit and its terminating zero, two units of 2 bytes, hence 4.
  const std::vector<std::string> head = {"OpenClipboard", "EmptyClipboard", "GlobalAlloc 4"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    v.push_back("CloseClipboard");
    return v;
  };
  // The lists pin down what may follow a failure. Text with a zero character is refused before the
  // clipboard is opened, so its old content survives; a clipboard that did not open is not closed;
  // a block that did not lock is not unlocked but is still freed; and a refused block is freed
  // before the close.
  const Case cases[] = {
      {"handed over", "x", true, true, true, true, true,
       with({"GlobalLock 7", "GlobalUnlock 7", "SetClipboardData 7"})},
      {"a zero character", std::string("a\0b", 3), true, true, true, true, false, {}},
      {"clipboard held by another program", "x", false, true, true, true, false, {"OpenClipboard"}},
      {"no block", "x", true, false, true, true, false, with({})},
      {"the block cannot be locked", "x", true, true, false, true, false, with({"GlobalLock 7", "GlobalFree 7"})},
      {"the clipboard refuses the block", "x", true, true, true, false, false,
       with({"GlobalLock 7", "GlobalUnlock 7", "SetClipboardData 7", "GlobalFree 7"})},
  };
  for (const auto& c : cases) {
    FakeServices f;
    f.open_ok = c.open_ok;
    f.alloc_ok = c.alloc_ok;
    f.lock_ok = c.lock_ok;
    f.set_ok = c.set_ok;
    EXPECT_EQ(CopyTextWith(f.Api(), 1, c.text), c.want) << c.name;
    EXPECT_EQ(f.calls, c.calls) << c.name;
    // Ownership must balance: a block kept by nobody leaves 1 here, and one freed after the
    // clipboard took it leaves -1.
    EXPECT_EQ(f.live_blocks, 0) << c.name << ": a block leaked";
  }
  FakeServices f;
  ASSERT_TRUE(CopyTextWith(f.Api(), 1, ""));
  EXPECT_EQ(f.set_units, std::u16string(1, u'\0')) << "the terminating zero alone";
  // The Cyrillic letter is two bytes in UTF-8 but one UTF-16 unit, so with the digit and the
  // terminator three units are expected, not four.
  ASSERT_TRUE(CopyTextWith(f.Api(), 1, "Д1"));
  EXPECT_EQ(f.set_units, (std::u16string{u'Д', u'1', u'\0'}));
}

// A second start finds the first instance's window and lets that process take the foreground
// before asking it to show: only the foreground process may hand that right on, and without
// it the shown window may stay behind others.
TEST(ServicesTest, ShowRunningAllowsTheFirstInstanceForwardBeforeAskingIt) {
  struct Case {
    const char* name;
    int appears_after;  // finds before the window exists; -1 never
    uint32_t pid;
    bool want;
    std::vector<std::string> tail;  // the calls after the last find
  };
  const Case cases[] = {
      {"there at once", 0, 4321, true, {"GetWindowThreadProcessId 9", "AllowSetForegroundWindow 4321", "Post 9"}},
      {"made while waiting", 3, 4321, true, {"GetWindowThreadProcessId 9", "AllowSetForegroundWindow 4321", "Post 9"}},
      {"owner unknown", 0, 0, true, {"GetWindowThreadProcessId 9", "Post 9"}},
      {"never made", -1, 4321, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    int64_t now = 1000;
    int finds = 0, pauses = 0;
    ServicesApi api;
    api.find_window = [&](const std::u16string& cls) {
      EXPECT_EQ(cls, u"NumirWindow");
      calls.push_back("FindWindowW");
      // The count before this find is compared, so with 3 the first three finds answer 0 and the
      // fourth answers 9, which makes three pauses.
      return c.appears_after >= 0 && finds++ >= c.appears_after ? uintptr_t(9) : uintptr_t(0);
    };
    api.window_process = [&](uintptr_t h) {
      calls.push_back("GetWindowThreadProcessId " + std::to_string(h));
      return c.pid;
    };
    api.allow_foreground = [&](uint32_t pid) { calls.push_back("AllowSetForegroundWindow " + std::to_string(pid)); };
    api.post_show = [&](uintptr_t h) {
      calls.push_back("Post " + std::to_string(h));
      return true;
    };
    api.monotonic_ms = [&] { return now; };
    api.pause_ms = [&](int ms) {
      ++pauses;
      // Time moves only here, so the 2000 ms wait runs its full course without any real delay.
      now += ms;
    };
    EXPECT_EQ(ShowRunningWith(api, "NumirWindow", 2000), c.want) << c.name;
    while (!calls.empty() && calls.front() == "FindWindowW") calls.erase(calls.begin());
    EXPECT_EQ(calls, c.tail) << c.name;
    // A window that never appears costs 40 pauses, 2000 ms at an even 50 ms each; otherwise there
    // is one pause per failed find.
    EXPECT_EQ(pauses, c.appears_after >= 0 ? c.appears_after : 40) << c.name;
  }
}

TEST(ServicesTest, ReduceMotionOnlyWhenAnimationsAreOff) {
  // Only a reading that succeeded and is 0 reduces motion; a failed reading and an unexpected 5
  // both leave it on.
  const std::pair<std::optional<uint32_t>, bool> cases[] = {{0, true}, {1, false}, {std::nullopt, false}, {5, false}};
  for (const auto& [v, want] : cases) {
    FakeServices f;
    f.animation = v;
    EXPECT_EQ(ReduceMotionWith(f.Api()), want);
  }
}

TEST(ServicesTest, AdapterInfoIsComputedOnceAcrossThreads) {
  std::atomic<int> queries{0};
  ServicesApi api;
  api.query_adapter = [&] {
    ++queries;
    return AdapterIdentity{0x1414, 0x8c, 2, true};
  };
  AdapterCache cache;
  std::vector<std::thread> ts;
  std::atomic<int> software{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      AdapterIdentity id = cache.Get(api);
      if (id.available && (id.flags & 2)) ++software;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(queries.load(), 1);
  EXPECT_EQ(software.load(), 8);
  // An unavailable answer is kept too.
  AdapterCache none;
  ServicesApi missing;
  int asked = 0;
  missing.query_adapter = [&] {
    ++asked;
    return AdapterIdentity{};
  };
  EXPECT_FALSE(none.Get(missing).available);
  EXPECT_FALSE(none.Get(missing).available);
  EXPECT_EQ(asked, 1);
}

}  // namespace services_test
