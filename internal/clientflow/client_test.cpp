#include "internal/clientflow/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"

namespace numir::clientflow {
namespace client_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using door::testutil::T;

using testutil::TempDir;

TEST(Client, TimeoutsAndClocks) {
  struct Case {
    base::Duration timeout, dial;
    base::Duration want_timeout, want_dial;
  } cases[] = {
      {base::Duration(0), base::Duration(0), 20 * base::Second, 4 * base::Second},
      {-base::Second, -base::Second, 20 * base::Second, 4 * base::Second},
      {2 * base::Second, base::Duration(0), 2 * base::Second, 2 * base::Second},
      {30 * base::Second, base::Duration(0), 30 * base::Second, 4 * base::Second},
      {30 * base::Second, 9 * base::Second, 30 * base::Second, 9 * base::Second},
  };
  for (const auto& c : cases) {
    Client cl{clientSettings{.Timeout = c.timeout, .DialTimeout = c.dial}};
    EXPECT_EQ(cl.timeout(), c.want_timeout);
    EXPECT_EQ(cl.dialTimeout(), c.want_dial);
  }

  const base::Time local = T("2026-03-01T17:30:00+05:30");
  Client cl{clientSettings{.Now = [&] { return local; }}};
  EXPECT_EQ(cl.now(), local);
  EXPECT_EQ(cl.now().Offset(), 0);
  // Budgets: the Now hook's instant when no monotonic hook is set, else that hook.
  EXPECT_EQ(cl.clock().ns, local.UnixNano());
  Client mono{clientSettings{.Now = [&] { return local; }, .Monotonic = [] { return base::MonoTime{42}; }}};
  EXPECT_EQ(mono.clock().ns, 42);
  Client sys;
  base::Time before = base::SystemClock().Now();
  EXPECT_FALSE(sys.now().Before(before));

  std::vector<std::string> lines;
  cl.logf("door %s failed: %v", "d1", base::NewError("timeout"));
  Client logged{clientSettings{.Log = [&](const std::string& line) { lines.push_back(line); }}};
  logged.logf("door %s failed: %v", "d1", base::NewError("timeout"));
  EXPECT_EQ(lines, (std::vector<std::string>{"door d1 failed: timeout"}));
}

struct Note {
  std::string what;
  int64_t count = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("what", &Note::what), Field("count", &Note::count)};
  }
};

TEST(PrivateJSON, FormAndMode) {
  TempDir dir;
  const std::string path = base::Join(dir.Join("a"), "note.json");
  ASSERT_THAT(writeJSONPrivate(path, Note{"first <&>", 2}), IsOk());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"what\": \"first \\u003c\\u0026\\u003e\",\n  \"count\": 2\n}\n");
  auto entries = base::ReadDir(dir.Join("a"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary left behind
#ifndef _WIN32
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(dir.Join("a"))->mode & 0777, 0700u);
#endif

  Note back;
  ASSERT_THAT(readJSON(path, back), IsOk());
  EXPECT_EQ(back.what, "first <&>");
  EXPECT_EQ(back.count, 2);
  ASSERT_TRUE(base::WriteFile(path, R"({"What":"x","later":{"a":1}})", 0600));
  Note lenient;
  ASSERT_THAT(readJSON(path, lenient), IsOk());
  EXPECT_EQ(lenient.what, "x");
  Note missing;
  EXPECT_THAT(readJSON(dir.Join("none.json"), missing), ErrIs(base::ErrNotExist));
  ASSERT_TRUE(base::WriteFile(path, R"({"count":"x"})", 0600));
  EXPECT_THAT(readJSON(path, missing), ErrIs(base::json::ErrType));
}

// The compact notes keep their layout, and those that never made their directory still
// fail in a missing one; the reader hands back the bytes it decoded.
TEST(PrivateJSON, LayoutsAndTheDirectory) {
  TempDir dir;
  struct Case {
    const char* what;
    jsonWrite how;
    bool made;  // the missing directory is made and the write succeeds
    std::string want;
  } cases[] = {
      {"indented", {}, true, "{\n  \"what\": \"n\",\n  \"count\": 3\n}\n"},
      {"compact", {.indented = false}, true, R"({"what":"n","count":3})"},
      {"compact in a directory it does not make", {.indented = false, .makeDir = false}, false, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = base::Join(dir.Join("d" + std::to_string(i++)), "note.json");
    const base::Status st = writeJSONPrivate(path, Note{"n", 3}, c.how);
    if (!c.made) {
      EXPECT_THAT(st, ErrIs(base::ErrNotExist));
      continue;
    }
    ASSERT_THAT(st, IsOk());
    Note back;
    std::string bytes;
    ASSERT_THAT(readJSON(path, back, &bytes), IsOk());
    EXPECT_EQ(bytes, c.want);
    EXPECT_EQ(back.count, 3);
  }
}

// Two writers of one file never leave a mix of their texts.
TEST(PrivateJSON, ConcurrentWritersDoNotInterleave) {
  TempDir dir;
  const std::string path = dir.Join("shared.json");
  const std::string long_a(20000, 'a');
  const std::string long_b(30000, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& what) {
    for (int i = 0; i < 20; ++i) {
      if (!writeJSONPrivate(path, Note{what, i})) ++failures;
    }
  };
  std::thread t1(writer, long_a), t2(writer, long_b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  Note final_note;
  ASSERT_THAT(readJSON(path, final_note), IsOk());
  EXPECT_TRUE(final_note.what == long_a || final_note.what == long_b);
  EXPECT_EQ(base::ReadDir(dir.path())->size(), 1u);
}

TEST(DecodeSeed, ExactlyThirtyTwoBytes) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7);
  const std::string b64 = base::Base64Std.Encode(std::span<const uint8_t>(seed));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {b64, true},
      {" \t" + b64 + "\r\n", true},
      {b64.substr(0, 43), false},                                      // no padding
      {base::Base64Std.Encode(std::string(31, 'x')), false},           // 31 bytes
      {base::Base64Std.Encode(std::string(33, 'x')), false},           // 33 bytes
      {base::Base64RawURL.Encode(std::string(32, '\xff')), false},     // another alphabet
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = decodeSeed(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, seed);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "this device's key material is malformed");
    }
  }
}

TEST(CodeError, TextUnwrapAndReason) {
  const base::Error cause = base::NewError("door said no");
  base::Error with_message = NewCodeError("device_clock", "device_clock: the clock is wrong", cause);
  base::Error bare = NewCodeError("service-busy", "");
  EXPECT_EQ(with_message.message(), "device_clock: the clock is wrong");
  EXPECT_EQ(bare.message(), "service-busy");
  EXPECT_TRUE(with_message.Unwrap().same(cause));
  EXPECT_FALSE(bare.Unwrap());
  base::Error wrapped = base::Errorf("sync: %w", with_message);
  const CodeError* ce = base::As<CodeError>(wrapped);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Reason, "device_clock");
  EXPECT_TRUE(base::Is(wrapped, cause));
  EXPECT_EQ(base::As<CodeError>(cause), nullptr);
  EXPECT_EQ(errNotModified.message(), "not modified");
  EXPECT_TRUE(base::Is(base::Errorf("door d1: %w", errNotModified), errNotModified));
}

TEST(CommitGate, AbsentOpenAndClosed) {
  EXPECT_EQ(commitGateOf(base::Background()), nullptr);
  EXPECT_FALSE(confirming(nullptr));
  EXPECT_TRUE(enter(nullptr, "x", true));
  leave(nullptr);

  auto gate = std::make_shared<CommitGate>();
  base::Context ctx = base::WithValue(base::Background(), kCommitGateKey, gate);
  ASSERT_EQ(commitGateOf(ctx), gate.get());
  EXPECT_FALSE(confirming(commitGateOf(ctx)));
  gate->SetConfirm(true);
  EXPECT_TRUE(confirming(commitGateOf(ctx)));

  ASSERT_TRUE(enter(commitGateOf(ctx), "the refreshed door set (revision 4)", true));
  // The gate stays held until leave: a close from another task waits for it.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate->SetClosed(true);
    closed = true;
  });
  EXPECT_FALSE(closed.load());
  leave(commitGateOf(ctx));
  closer.join();
  EXPECT_TRUE(closed.load());

  EXPECT_FALSE(enter(commitGateOf(ctx), "first refused", false));
  EXPECT_FALSE(enter(commitGateOf(ctx), "second refused", true));
  EXPECT_EQ(gate->FirstRefused(), (std::pair<std::string, bool>{"first refused", false}));
}

TEST(TransitionChecker, KindSizeAndSignature) {
  signing::TrustStore trust = door::testutil::FleetStore();
  base::Sha256Digest seed = base::Sha256(std::string("numir door test key f-active"));
  auto make = [&](auto edit) {
    lineage::Transition t;
    t.ClusterID = "c1";
    t.FromEpoch = 1;
    t.FromInstance = "inst-1";
    t.ToEpoch = 2;
    t.ToInstance = "inst-2";
    t.Reason = "rotation";
    t.IssuedAt = T("2026-02-01T00:00:00Z");
    EXPECT_TRUE(t.Sign(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
    edit(t);
    return t;
  };
  struct Case {
    std::string name;
    lineage::Transition t;
    std::string want;  // prefix; "" accepted
  } cases[] = {
      {"signed", make([](lineage::Transition&) {}), ""},
      {"kind", make([](lineage::Transition& t) { t.Kind = "numir.lineage"; }),
       R"(lineage transition has kind="numir.lineage" schemaVersion=1)"},
      {"schema", make([](lineage::Transition& t) { t.SchemaVersion = 2; }),
       R"(lineage transition has kind="numir.lineage.transition" schemaVersion=2)"},
      {"no signature", make([](lineage::Transition& t) { t.Signature.reset(); }),
       "lineage transition 1 -> 2 carries a 0-byte signature"},
      {"short signature", make([](lineage::Transition& t) { t.Signature->pop_back(); }),
       "lineage transition 1 -> 2 carries a 63-byte signature"},
      {"changed after signing", make([](lineage::Transition& t) { t.Reason = "other"; }),
       "the lineage transition 1 -> 2 is not signed by any key this device trusts: signing: signature verification "
       "failed"},
  };
  auto check = transitionChecker(&trust, T("2026-03-01T00:00:00Z"));
  for (const auto& c : cases) {
    auto st = check(c.t);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().message().starts_with(c.want)) << c.name << ": " << st.error().message();
    }
  }
  EXPECT_FALSE(transitionChecker(nullptr, T("2026-03-01T00:00:00Z"))(cases[0].t));
}

}  // namespace
}  // namespace numir::clientflow
