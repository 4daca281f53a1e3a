#include "internal/windowsui/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace services_test {
using namespace numir::windowsui;

struct FakeServices {
  std::vector<std::string> calls;
  bool open_ok = true, set_ok = true;
  std::optional<uint32_t> animation;
  std::u16string set_units;
  ServicesApi Api() {
    ServicesApi api;
    api.shell_open = [this](const std::u16string& t) { calls.push_back("open " + std::to_string(t.size())); };
    api.open_clipboard = [this](uintptr_t) {
      calls.push_back("OpenClipboard");
      return open_ok;
    };
    api.empty_clipboard = [this] { calls.push_back("EmptyClipboard"); };
    api.close_clipboard = [this] { calls.push_back("CloseClipboard"); };
    api.set_clipboard_text = [this](const std::u16string& u) {
      calls.push_back("SetClipboardData");
      set_units = u;
      return set_ok;
    };
    api.client_area_animation = [this] { return animation; };
    return api;
  }
};

TEST(ServicesTest, OpenURLWithAnEmptyTargetStartsNothing) {
  FakeServices f;
  OpenURLWith(f.Api(), "");
  EXPECT_TRUE(f.calls.empty());
  OpenURLWith(f.Api(), "mailto:a@b");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"open 10"}));
}

TEST(ServicesTest, CopyTextClosesTheClipboardOnEveryWayOut) {
  struct Case {
    const char* name;
    std::string text;
    bool open_ok, set_ok, want;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"OpenClipboard", "EmptyClipboard", "SetClipboardData", "CloseClipboard"};
  const Case cases[] = {
      {"empty text", "", true, true, true, all},
      {"a zero character", std::string("a\0b", 3), true, true, false, {}},
      {"clipboard held by another program", "x", false, true, false, {"OpenClipboard"}},
      {"the block cannot be made or handed over", "x", true, false, false, all},
  };
  for (const auto& c : cases) {
    FakeServices f;
    f.open_ok = c.open_ok;
    f.set_ok = c.set_ok;
    EXPECT_EQ(CopyTextWith(f.Api(), 1, c.text), c.want) << c.name;
    EXPECT_EQ(f.calls, c.calls) << c.name;
  }
  FakeServices f;
  ASSERT_TRUE(CopyTextWith(f.Api(), 1, ""));
  EXPECT_EQ(f.set_units, std::u16string(1, u'\0')) << "the terminating zero alone";
  ASSERT_TRUE(CopyTextWith(f.Api(), 1, "Д1"));
  EXPECT_EQ(f.set_units, (std::u16string{u'Д', u'1', u'\0'}));
}

TEST(ServicesTest, ReduceMotionOnlyWhenAnimationsAreOff) {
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
