/*
 * Exercises the durable writers against real files in a scratch directory and checks the reported
 * Result against what is left on disk. Two hooks drive the failures: the step hook speaks for the
 * writer's own named steps, while the OS fault hook sees operations such as write, sync and rename
 * with their paths. A typical case installs a hook, performs one write, clears the hook, then
 * compares outcome, failed step, error text, live content and directory listing. The hooks capture
 * test locals by reference, so they must not outlive the test. Later cases add threads to check
 * the per-path lock and readers that overlap saves.
 */
#include "internal/durable/durable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/base/time.h"
#include "internal/durable/durable_testing.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace numir::durable {
namespace durable_test {

namespace fs = std::filesystem;
using base::testing::IsOk;

// A missing file gives the same empty string as an empty one, because a failed open leaves nothing
// to copy. Tests that must tell the two apart also check the directory listing or the outcome.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Directory iteration has no defined order, so the names are sorted to let tests compare the whole
// listing at once. Dot-files and subdirectories are included, which is how a leftover temporary
// shows up.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Wine replaces no file that a handle holds open, whatever the share mode and flags.
bool UnderWine() {
#ifdef _WIN32
  // ntdll is loaded in every Windows process, so its handle can be looked up without loading
  // anything. Wine's copy exports wine_get_version and the one in Windows does not, so finding the
  // symbol settles the question.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The whole content through base's reader, which opens as every reader of state files does.
base::Result<std::string> ReadOpen(base::File& f) {
  // Collects chunks of up to 16 KiB until a read returns 0, which marks the end of the file. A
  // failed read leaves through NUMIR_TRY, so a partial string is never returned as if it were the
  // whole content.
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    NUMIR_TRY(size_t n, f.Read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

// Gives each test its own empty directory, so a listing of dir_ shows exactly what the writer
// created or left behind. Two random numbers in the name keep parallel runs apart.
class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("numir-durable-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Both hooks are cleared here as well as in the tests, because a failed ASSERT leaves a test
    // before its own reset. A hook left installed would refer to locals that no longer exist.
    SetStepHookForTesting({});
    base::SetOSFaultHookForTesting({});
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Replaced and Durable are different questions: value 2 is live but not durable, so it answers
// true and false. Values outside the table, here 4 and -1, get an empty text and false from each
// predicate.
TEST(Outcome, TextsAndPredicates) {
  struct Case {
    int v;
    std::string_view text;
    bool replaced, durable;
  } cases[] = {
      {0, "unknown", false, false},
      {1, "not-replaced", false, false},
      {2, "replaced-not-durable", true, false},
      {3, "durable", true, true},
      {4, "", false, false},
      {-1, "", false, false},
  };
  for (const auto& c : cases) {
    Outcome o(c.v);
    EXPECT_EQ(o.String(), c.text) << c.v;
    EXPECT_EQ(o.Replaced(), c.replaced) << c.v;
    EXPECT_EQ(o.Durable(), c.durable) << c.v;
    EXPECT_EQ(o.Trustworthy(), c.durable) << c.v;
  }
}

// The wording tells an operator which content to expect, and the cause must stay reachable through
// base::Is after wrapping. An outcome outside the table, such as 9, prints no name, hence the two
// spaces after "durable:", and is worded like not-replaced.
TEST(Result, ErrorNamesWhichContentIsLive) {
  base::Error cause("boom");
  struct Case {
    Outcome outcome;
    std::string want;
  } cases[] = {
      {OutcomeUnknown, "durable: unknown at rename (WHICH CONTENT IS LIVE IS UNKNOWN): boom"},
      {OutcomeNotReplaced, "durable: not-replaced at rename (the predecessor is still live): boom"},
      {OutcomeReplacedNotDurable,
       "durable: replaced-not-durable at rename (THE NEW CONTENT IS ALREADY LIVE and its durability is unknown): "
       "boom"},
      {Outcome(9), "durable:  at rename (the predecessor is still live): boom"},
  };
  for (const auto& c : cases) {
    Result r;
    r.Outcome = c.outcome;
    r.FailedAt = "rename";
    r.Err = cause;
    base::Error e = r.Error();
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(base::Is(e, cause));
  }
  // A durable result with no cause must convert to an empty error, since callers test the error
  // itself for success.
  Result ok;
  ok.Outcome = OutcomeDurable;
  EXPECT_FALSE(ok.Error());
}

// The parts appear only when they carry something: the step and its error after a failure, and the
// temporary's name only when its cleanup failed too. No errno is printed in these cases, because
// Errno stays 0.
TEST(Result, StringListsWhatIsKnown) {
  Result r;
  r.Path = "/x/state.json";
  r.Bytes = 12;
  EXPECT_EQ(r.String(), "not-replaced path=/x/state.json bytes=12");
  r.FailedAt = "write";
  r.Err = base::Error("durable: write /x/.state.json.1: disk full");
  r.Temp = "/x/.state.json.1";
  r.CleanupErr = base::Error("remove /x/.state.json.1: busy");
  EXPECT_EQ(r.String(),
            "not-replaced path=/x/state.json bytes=12 failedAt=write: durable: write /x/.state.json.1: disk full "
            "[temp /x/.state.json.1 left behind: remove /x/.state.json.1: busy]");
  Result ok;
  ok.Outcome = OutcomeDurable;
  ok.Path = "p";
  EXPECT_EQ(ok.String(), "durable path=p bytes=0");
}

// An empty path fails before the first step, so FailedAt is empty and the message shows two spaces
// after "at". WriteFile must give the same text as Result::Error().
TEST_F(DurableTest, EmptyPathIsRefusedAtOnce) {
  Result r = WriteWith("", "x", 0600, std::nullopt);
  EXPECT_EQ(r.Outcome, OutcomeNotReplaced);
  EXPECT_EQ(r.FailedAt, "");
  EXPECT_EQ(r.Error().message(), "durable: not-replaced at  (the predecessor is still live): durable: empty path");
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_EQ(r.String(), "not-replaced path= bytes=0: durable: empty path");
  auto st = WriteFile("", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), r.Error().message());
}

TEST_F(DurableTest, ReplacesWholeContentAndLeavesNothingElse) {
  const std::string target = Path("state.json");
  // The old content is far longer than the new, 4096 bytes against 3, so a write in place without
  // truncation would leave a visible tail.
  Put(target, std::string(4096, 'o'));
  Result r = WriteWith(target, "new", 0600, std::nullopt);
  ASSERT_EQ(r.Outcome, OutcomeDurable) << r.String();
  EXPECT_FALSE(r.Error());
  EXPECT_EQ(r.FailedAt, "");
  EXPECT_EQ(r.Bytes, 3);
  EXPECT_EQ(r.Path, target);
  EXPECT_EQ(ReadAll(target), "new");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"state.json"});
  // The temporary file was a dot-file beside the target.
  fs::path temp(r.Temp);
  // The temporary has to sit in the target's own directory, because a rename is only atomic within
  // one file system. Result keeps its name after success, although the file itself has been
  // renamed away.
  EXPECT_EQ(temp.parent_path(), fs::path(target).parent_path());
  std::string name = temp.filename().string();
  ASSERT_TRUE(name.starts_with(".state.json.")) << name;
  // Without this check an empty suffix would pass the loop below, which would have no characters
  // to test. The digits matter because the clearing of stale temporaries recognises its own files
  // by an all-digit suffix.
  EXPECT_GT(name.size(), std::string(".state.json.").size());
  for (char ch : name.substr(std::string(".state.json.").size())) EXPECT_TRUE(ch >= '0' && ch <= '9') << name;

  // Empty data and a new file work too.
  ASSERT_TRUE(WriteFile(Path("fresh"), "", 0644));
  EXPECT_EQ(ReadAll(Path("fresh")), "");
}

TEST_F(DurableTest, NonASCIINames) {
  const fs::path target = dir_ / fs::path(u8"\u0441\u043e\u0441\u0442\u043e\u044f\u043d\u0438\u0435 \u2713.json");
  // The writer is given UTF-8 bytes. On Windows path::string() would convert to the narrow system
  // encoding instead, which may lack these characters, and so the entries below are compared as
  // paths rather than through Names.
  const std::u8string u8 = target.u8string();
  const std::string utf8(u8.begin(), u8.end());
  ASSERT_TRUE(WriteFile(utf8, "one", 0600));
  // The first write creates the file and the second replaces it, so both cases are covered for
  // such a name.
  ASSERT_TRUE(WriteFile(utf8, "two", 0600));
  EXPECT_EQ(ReadAll(target), "two");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), target.filename());
  }
  EXPECT_EQ(entries, 1u);
}

// The writer does not create a missing parent; that is left to MkdirAllSync. Temp stays empty
// because no temporary was made, and the OS error code shows up both in Errno and in the text.
TEST_F(DurableTest, MissingDirectoryFailsAtCreateTemp) {
  const std::string target = (dir_ / "absent" / "state.json").string();
  Result r = WriteWith(target, "data", 0600, std::nullopt);
  EXPECT_EQ(r.Outcome, OutcomeNotReplaced);
  EXPECT_EQ(r.FailedAt, "create-temp");
  EXPECT_NE(r.Errno, 0);
  EXPECT_EQ(r.Temp, "");
  EXPECT_TRUE(r.Err.message().starts_with("durable: create temp in " + (dir_ / "absent").string() + ": "))
      << r.Err.message();
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_NE(r.String().find(" errno="), std::string::npos) << r.String();
}

// Fails each step up to and including the rename in turn. Whatever the step, the target must keep
// its content, the temporary must be gone, and the injected error must be found in both Err and
// Error().
TEST_F(DurableTest, FailureBeforeTheRenameKeepsThePredecessor) {
  const std::string target = Path("doors.json");
  struct Case {
    Step step;
    std::string prefix;  // how the step words its failure
  } cases[] = {
      {StepCreateTemp, "durable: create temp in " + dir_.string() + ": "},
      {StepWrite, "durable: write "},
      {StepFchmod, "durable: fchmod "},
      {StepFsyncData, "durable: fsync "},
      {StepCloseData, "durable: close "},
      {StepRename, ""},
  };
  for (const auto& c : cases) {
    Put(target, "old content");
    base::Error injected("injected fault");
    SetStepHookForTesting([&](Step step, const std::string& temp) -> base::Error {
      if (step != c.step) return {};
      // At create-temp there is no temporary yet. At the later steps, including close and rename,
      // it must still exist under the name passed to the hook.
      if (step != StepCreateTemp) {
        EXPECT_TRUE(fs::exists(temp)) << step;
      }
      return injected;
    });
    Result r = WriteWith(target, "new content that must not appear", 0600, std::nullopt);
    // Cleared before the checks, because the hook refers to this round's injected error and case.
    SetStepHookForTesting({});
    EXPECT_EQ(r.Outcome, OutcomeNotReplaced) << c.step;
    EXPECT_EQ(r.FailedAt, c.step);
    EXPECT_TRUE(base::Is(r.Err, injected)) << c.step;
    EXPECT_TRUE(base::Is(r.Error(), injected)) << c.step;
    EXPECT_TRUE(r.Err.message().starts_with(c.prefix)) << r.Err.message();
    EXPECT_TRUE(r.Error().message().starts_with("durable: not-replaced at " + std::string(c.step) +
                                                 " (the predecessor is still live): "))
        << r.Error().message();
    EXPECT_FALSE(r.CleanupErr) << r.CleanupErr.message();
    EXPECT_EQ(ReadAll(target), "old content") << c.step;
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"doors.json"}) << c.step;
  }
}

// The OS layer's error already carries an operation and the path. The writer must replace that
// prefix with its own wording, so a chmod failure reads "durable: fchmod <temp>: <text>" and not
// with the path twice. The code 5 must still be found in the chain.
TEST_F(DurableTest, StepErrorsNameThePathOnce) {
  const std::string target = Path("doors.json");
  struct Case {
    Step step;
    std::string op, words;  // the OS layer's op, and how the writer words the step
  } cases[] = {
      {StepWrite, "write", "write"},
      {StepFchmod, "chmod", "fchmod"},
      {StepFsyncData, "sync", "fsync"},
      {StepCloseData, "close", "close"},
  };
  for (const auto& c : cases) {
    // What the OS layer returns when the call itself fails: "<op> <temp>: <system text>".
    SetStepHookForTesting([&](Step step, const std::string& temp) -> base::Error {
      return step == c.step ? base::PathError(c.op, temp, base::OSError(5)) : base::Error();
    });
    Result r = WriteWith(target, "data", 0600, std::nullopt);
    SetStepHookForTesting({});
    EXPECT_EQ(r.FailedAt, c.step);
    EXPECT_EQ(r.Err.message(), "durable: " + c.words + " " + r.Temp + ": " + base::OSErrorText(5));
    EXPECT_EQ(r.Errno, 5) << c.step;
  }
}

TEST_F(DurableTest, ShortWriteWithoutAnErrorIsNamed) {
  const std::string target = Path("doors.json");
  const std::string data = "0123456789abcdef";
  // The three counts cover nothing taken, a part, and all but the last byte. With 5 taken of the
  // 16 bytes the message says "5 of 16 bytes and no error". As no system call failed, Errno must
  // stay 0.
  for (size_t taken : {size_t{0}, size_t{5}, data.size() - 1}) {
    Put(target, "old content");
    std::string temp_written;
    base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
      if (op != "write") return {};
      temp_written = std::string(path);
      return base::ShortWriteError(taken, 0);
    });
    Result r = WriteWith(target, data, 0600, std::nullopt);
    base::SetOSFaultHookForTesting({});
    EXPECT_EQ(r.Outcome, OutcomeNotReplaced) << taken;
    EXPECT_EQ(r.FailedAt, StepWrite);
    // The path the OS layer saw being written must be the one reported as Temp, so the message
    // points at the real file.
    EXPECT_EQ(r.Temp, temp_written);
    EXPECT_EQ(r.Err.message(), base::Sprintf("durable: short write to %s: %d of %d bytes and no error", r.Temp, taken,
                                             data.size()));
    EXPECT_EQ(r.Errno, 0);
    EXPECT_EQ(r.Error().message(), "durable: not-replaced at write (the predecessor is still live): " + r.Err.message());
    EXPECT_FALSE(r.CleanupErr);
    EXPECT_EQ(ReadAll(target), "old content");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"doors.json"});
  }
}

TEST_F(DurableTest, DirectoryIsFlushedAfterTheRename) {
  const std::string target = Path("state.json");
  Put(target, "old");
  std::vector<std::string> synced;
  std::string content_at_sync;
  // Reading the target inside the hook records what was live at the moment of the flush, which
  // proves the order of rename and flush. The list must hold the directory alone, so the flush of
  // the temporary's data must not reach this hook as "sync".
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
    if (op != "sync") return {};
    synced.push_back(std::string(op) + " " + std::string(path));
    content_at_sync = ReadAll(target);
    return {};
  });
  Result r = WriteWith(target, "new", 0600, std::nullopt);
  EXPECT_EQ(r.Outcome, OutcomeDurable) << r.String();
  EXPECT_EQ(synced, std::vector<std::string>{"sync " + dir_.string()});
  EXPECT_EQ(content_at_sync, "new");  // the rename came first

  // A refused flush leaves the new content live; only whether it survives a crash is
  // not known.
  base::SetOSFaultHookForTesting(
      [&](std::string_view op, std::string_view) { return op == "sync" ? base::OSError(5) : base::Error(); });
  r = WriteWith(target, "newer", 0600, std::nullopt);
  base::SetOSFaultHookForTesting({});
  EXPECT_EQ(r.Outcome, OutcomeReplacedNotDurable);
  EXPECT_TRUE(r.Outcome.Replaced());
  EXPECT_FALSE(r.Outcome.Durable());
  EXPECT_EQ(r.FailedAt, StepFsyncDir);
  EXPECT_EQ(r.Errno, 5);
  EXPECT_EQ(r.Err.message(), "durable: fsync directory " + dir_.string() + ": " + base::OSErrorText(5));
  EXPECT_EQ(r.Error().message(),
            "durable: replaced-not-durable at fsync-dir (THE NEW CONTENT IS ALREADY LIVE and its durability is "
            "unknown): " +
                r.Err.message());
  // After the rename there is no temporary left to remove, so a failed flush must not produce a
  // cleanup error.
  EXPECT_FALSE(r.CleanupErr);
  EXPECT_EQ(ReadAll(target), "newer");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"state.json"});
  base::SetOSFaultHookForTesting(
      [&](std::string_view op, std::string_view) { return op == "sync" ? base::OSError(5) : base::Error(); });
  // WriteFile fails here although a refused flush leaves the new content live. A caller must
  // therefore not take its error as proof that the old content is still in place.
  auto st = WriteFile(target, "again", 0600);
  base::SetOSFaultHookForTesting({});
  EXPECT_FALSE(st);
}

TEST_F(DurableTest, StaleTemporariesOfThePathAreRemoved) {
  const std::string target = Path("state.json");
  // Far from the system's time, so that only the writer's clock can tell the ages apart.
  base::ManualClock clock(base::Time::Date(2041, 3, 1));
  const base::Time now = clock.Now();
  // A file is cleared only if its name is a dot, the target's name, a dot and digits alone, and it
  // is old enough by the writer's clock. The ages pin the limit between 59 seconds, which is kept,
  // and two minutes, which is removed.
  struct Case {
    std::string name;
    base::Duration age;
    bool removed;
  } cases[] = {
      {".state.json.123", 2 * base::Minute, true},
      {".state.json.4294967295", base::Hour, true},
      {".state.json.456", base::Duration(0), false},              // a writer may still be at work
      {".state.json.789", base::Minute - base::Second, false},
      {".state.json.12a", base::Hour, false},
      {".state.json.tmp", base::Hour, false},
      {".state.json.123.bak", base::Hour, false},
      {"state.json.123", base::Hour, false},
      {".other.json.123", base::Hour, false},
      {".state.json", base::Hour, false},
  };
  for (const auto& c : cases) {
    Put(dir_ / c.name, "partial");
    // Ages are counted back from the manual clock. Judged by the system's time these files would
    // lie in the future.
    const base::Time t = now.Add(-c.age);
    ASSERT_TRUE(base::Chtimes(Path(c.name), t, t)) << c.name;
  }
  fs::create_directory(dir_ / ".state.json.999");  // not a file this writer made
  // Aged by an hour and named like a temporary, so that only its being a directory can spare it.
  ASSERT_TRUE(base::Chtimes(Path(".state.json.999"), now.Add(-base::Hour), now.Add(-base::Hour)));

  ASSERT_TRUE(WriteFile(target, "new", 0600, clock));
  EXPECT_EQ(ReadAll(target), "new");
  std::vector<std::string> want = {"state.json", ".state.json.999"};
  for (const auto& c : cases) {
    if (!c.removed) want.push_back(c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir_), want);
}

// These failures come from the system itself and not from a hook. The directory is only refused at
// the rename, after a full temporary was written, so this also checks the cleanup. The NUL is
// refused before a temporary exists.
TEST_F(DurableTest, SystemRefusalsKeepThePredecessorAndLeaveNoTemp) {
  fs::create_directories(dir_ / "taken");
  Put(dir_ / "taken" / "inside", "x");
  Put(dir_ / "state", "old");
  struct Case {
    std::string name;
    std::string path;
    Step step;
    std::string prefix;
  } cases[] = {
      // A directory cannot be replaced by a file.
      {"directory target", Path("taken"), StepRename, "durable: rename "},
      // A NUL would cut the name short and write somewhere else.
      {"NUL in name", Path("state") + std::string(1, '\0') + "x", StepCreateTemp,
       "durable: create temp in " + dir_.string() + ": "},
  };
  for (const auto& c : cases) {
    Result r = WriteWith(c.path, "new", 0600, std::nullopt);
    EXPECT_EQ(r.Outcome, OutcomeNotReplaced) << c.name;
    EXPECT_EQ(r.FailedAt, c.step) << c.name;
    EXPECT_NE(r.Errno, 0) << c.name << ": " << r.String();
    // For the rename the message must name both ends, "<temp> -> <path>". For create-temp only the
    // directory is checked.
    const std::string want = c.step == StepRename ? c.prefix + r.Temp + " -> " + c.path + ": " : c.prefix;
    EXPECT_TRUE(r.Err.message().starts_with(want)) << c.name << ": " << r.Err.message();
    EXPECT_FALSE(r.CleanupErr) << c.name << ": " << r.CleanupErr.message();
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"state", "taken"})) << c.name;
    EXPECT_EQ(Names(dir_ / "taken"), std::vector<std::string>{"inside"}) << c.name;
    EXPECT_EQ(ReadAll(dir_ / "state"), "old") << c.name;
  }
}

// Eight threads replace one file while a reader polls it. A mixed or truncated version can be
// recognised because each version is one repeated letter whose length encodes its round.
TEST_F(DurableTest, ConcurrentWritersNeverMix) {
  const std::string target = Path("fleet-state.json");
  constexpr int kWriters = 8, kRounds = 20;
  constexpr size_t kSize = 64 * 1024;
  auto content = [](int writer, int round) {
    char c = static_cast<char>('A' + writer);
    // Writer 2 in round 5 writes 65536 + 14 + 5 = 65555 bytes of 'C'.
    return std::string(kSize + writer * 7 + round, c);
  };
  auto whole = [&](const std::string& s) {
    if (s.empty()) return true;  // not yet written
    int writer = s[0] - 'A';
    if (writer < 0 || writer >= kWriters) return false;
    if (s.find_first_not_of(s[0]) != std::string::npos) return false;
    // Takes the round back out of the length: 65555 bytes of 'C' give 65555 - 65536 - 14 = 5,
    // which is below 20. For a short string the unsigned subtraction wraps around, and the size
    // comparison in the return rejects it.
    size_t extra = s.size() - kSize - writer * 7;
    return s.size() >= kSize + writer * 7 && extra < static_cast<size_t>(kRounds);
  };
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        Result r = WriteWith(target, content(w, round), 0600, std::nullopt);
        if (r.Outcome != OutcomeDurable) ++failures;
      }
    });
  }
#ifndef _WIN32
  // Windows refuses to replace a file that a reader holds open, so readers run only here.
  std::thread reader([&] {
    while (!done) {
      if (!whole(ReadAll(target))) ++torn;
    }
  });
#endif
  for (auto& t : threads) t.join();
  // Set only after the writers have finished, so the reader polls throughout their work and then
  // ends its loop.
  done = true;
#ifndef _WIN32
  reader.join();
#endif
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::string final_content = ReadAll(target);
  EXPECT_FALSE(final_content.empty());
  EXPECT_TRUE(whole(final_content));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"fleet-state.json"});
}

// A board reads the book while the sweep saves it: a save must not fail because a reader
// holds the file open, and the reader keeps reading the content it opened.
TEST_F(DurableTest, ReadersHoldingTheTargetOpenDoNotStopASave) {
  const std::string target = Path("servers-book.json");
  constexpr int kSaves = 40;
  // The length carries the save number and the letter follows from it: save 27 is 32795 bytes of
  // 'b', since 27 % 26 is 1.
  auto content = [](int i) { return std::string(32 * 1024 + i, static_cast<char>('a' + i % 26)); };
  ASSERT_EQ(WriteWith(target, content(0), 0600, std::nullopt).Outcome, OutcomeDurable);
  auto whole = [&](const std::string& s) {
    if (s.empty() || s.find_first_not_of(s[0]) != std::string::npos) return false;
    // A string shorter than 32 KiB wraps to a huge number here and fails the comparison with
    // kSaves. Unlike the previous test an empty string is also refused, since save 0 is in place
    // before the reader starts.
    const size_t i = s.size() - 32 * 1024;
    return i < static_cast<size_t>(kSaves) && s[0] == 'a' + static_cast<int>(i) % 26;
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread looping([&] {
    while (!done) {
      auto f = base::Open(target);
      if (!f) {
        ++torn;  // the name is never missing between the versions
        continue;
      }
      auto got = ReadOpen(*f);
      if (!got || !whole(*got)) ++torn;
      ++reads;
    }
  });
  const bool wine = UnderWine();
  // Tracks what the target should hold. It moves on only after a durable save, so a refused save
  // is checked against the version before it.
  std::string live = content(0), refused;
  for (int i = 1; i < kSaves; ++i) {
    auto held = base::Open(target);
    ASSERT_THAT(held, IsOk());
    Result r = WriteWith(target, content(i), 0600, std::nullopt);
    if (r.Outcome == OutcomeDurable) {
      live = content(i);
    } else {
      // Refused: the old content stays whole and no temporary is left.
      EXPECT_TRUE(wine) << "save " << i << ": " << r.String();
      EXPECT_EQ(r.Outcome, OutcomeNotReplaced) << r.String();
      EXPECT_EQ(r.FailedAt, StepRename) << r.String();
      if (refused.empty()) refused = r.Err.message();
    }
    // The handle was opened before the save and is read after it, so it must still deliver one
    // complete version.
    auto old = ReadOpen(*held);
    ASSERT_THAT(old, IsOk());
    EXPECT_TRUE(whole(*old)) << "save " << i;
    (void)held->Close();  // read-only: nothing to lose
    EXPECT_EQ(ReadAll(target), live) << "save " << i;
  }
  done = true;
  looping.join();
  EXPECT_EQ(torn.load(), 0);
  // Guards against a pass in which the looping reader never completed a read and so could not have
  // seen a torn file.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"servers-book.json"});
  if (!refused.empty()) std::printf("this system refused saves over open readers: %s\n", refused.c_str());
}

// Writers of one file must share a lock however they spell its path, or they would not exclude
// each other. The directory "sub" is never created, so the key must not depend on its existence.
TEST_F(DurableTest, OneLockPerCleanAbsolutePath) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  const std::string abs = Path("file.json");
  const std::string key = LockKeyForTesting(abs);
  for (std::string other : {std::string("file.json"), std::string("./file.json"), std::string("sub/../file.json"),
                            (dir_ / "." / "file.json").string()}) {
    EXPECT_EQ(LockKeyForTesting(other), key) << other;
  }
  EXPECT_NE(LockKeyForTesting("other.json"), key);
  // The working directory belongs to the whole process, so it is put back for later tests. It must
  // also happen before TearDown, as Windows does not remove a directory that is in use as the
  // current one.
  fs::current_path(old_cwd);
}

TEST_F(DurableTest, PathLockHoldsOffWritersOfThatPathOnly) {
  const std::string target = Path("clock.json");
  Put(target, "old");
  std::atomic<bool> writing{false};
  SetStepHookForTesting([&](Step step, const std::string& temp) -> base::Error {
    if (step == StepCreateTemp) writing = true;
    return {};
  });
  std::string seen_inside;
  // Declared outside the callback on purpose. A jthread joins when destroyed, and joining inside
  // the callback would wait for a writer that is itself waiting for the lock held there.
  std::jthread writer;
  WithPathLock(target, [&] {
    EXPECT_TRUE(WriteFile(Path("other.json"), "x", 0600));  // another path is not held
    // The write of the other path has just set the flag through the same hook, so it is lowered
    // before the blocked writer starts.
    writing = false;
    writer = std::jthread([&] { EXPECT_TRUE(WriteFile(target, "new", 0600)); });
    // The writer of this path cannot begin its steps while the lock is held.
    for (int i = 0; i < 50 && !writing; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(writing);
    seen_inside = ReadAll(target);
  });
  writer.join();
  EXPECT_EQ(seen_inside, "old");
  // The flag is raised only once the writer reaches create-temp, which shows that it did go ahead
  // after the lock was released.
  EXPECT_TRUE(writing);
  EXPECT_EQ(ReadAll(target), "new");
}

TEST_F(DurableTest, MkdirAllSyncCreatesParents) {
  const fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAllSync(nested.string(), 0700));
  EXPECT_TRUE(fs::is_directory(nested));
  ASSERT_TRUE(MkdirAllSync(nested.string(), 0700));  // existing is fine
  // A plain file stands where a parent directory is needed, so the creation must fail and that
  // error must be returned.
  Put(dir_ / "plain", "x");
  EXPECT_FALSE(MkdirAllSync((dir_ / "plain" / "d").string(), 0700));
  ASSERT_TRUE(WriteFile((nested / "s.json").string(), "{}", 0600));
}

// The parent is flushed for the directory that was made, not again for one already there.
TEST_F(DurableTest, MkdirAllSyncFlushesOnlyWhatItMade) {
  const fs::path made = dir_ / "m";
  std::vector<std::string> synced;
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
    if (op == "sync") synced.push_back(std::string(path));
    return {};
  });
  ASSERT_TRUE(MkdirAllSync(made.string(), 0700));
  const std::vector<std::string> first = synced;
  synced.clear();
  ASSERT_TRUE(MkdirAllSync(made.string(), 0700));
  base::SetOSFaultHookForTesting({});
  // The first call flushes the parent that received the new entry, and the second makes nothing
  // and so flushes nothing.
  EXPECT_EQ(first, std::vector<std::string>{dir_.string()});
  EXPECT_EQ(synced, std::vector<std::string>{});
}

// A parent that refuses its flush (one the service may not open, say) must not stop the
// files inside the new directory from being written.
TEST_F(DurableTest, MkdirAllSyncIgnoresARefusedParentFlush) {
  const fs::path made = dir_ / "x" / "y";
  std::vector<std::string> synced;
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
    if (op != "sync") return {};
    synced.push_back(std::string(path));
    // Only the parent "x" refuses its flush. The later flush of "y" by WriteWith goes through, so
    // the write inside can still be durable.
    return path == (dir_ / "x").string() ? base::OSError(13) : base::Error();
  });
  auto st = MkdirAllSync(made.string(), 0700);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_directory(made));
  Result r = WriteWith((made / "doors.json").string(), "{}", 0600, std::nullopt);
  base::SetOSFaultHookForTesting({});
  EXPECT_EQ(r.Outcome, OutcomeDurable) << r.String();
  EXPECT_EQ(ReadAll(made / "doors.json"), "{}");
  // One flush of "x" comes from MkdirAllSync and one of "y" from the write. The scratch directory
  // is not in the list, although "x" is new in it: only the immediate parent is flushed.
  EXPECT_EQ(synced, (std::vector<std::string>{(dir_ / "x").string(), made.string()}));
}

}  // namespace
}  // namespace numir::durable

namespace numir::durable {
namespace durable_test {

// Takes one target through success, a refused rename and a refused flush. The temporary is written
// anew before each call, since a successful rename moves it away and a failed one deletes it.
TEST_F(DurableTest, ReplaceWithPutsTheCallersFileInPlace) {
  const std::string target = Path("journal");
  const std::string temp = Path("journal.tmp");
  Put(target, "old");
  Put(temp, "new");
  std::vector<std::string> synced;
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
    if (op == "sync") synced.push_back(std::string(path));
    return {};
  });
  Result r = ReplaceWith(temp, target);
  EXPECT_EQ(r.Outcome, OutcomeDurable) << r.String();
  EXPECT_EQ(ReadAll(target), "new");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"journal"});
  // Only the directory is flushed, as the caller is expected to have flushed the file's data
  // beforehand.
  EXPECT_EQ(synced, std::vector<std::string>{dir_.string()});

  // A refused rename keeps the old content and removes the temporary.
  Put(temp, "newer");
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view) {
    return op == "rename" ? base::OSError(5) : base::Error();
  });
  r = ReplaceWith(temp, target);
  EXPECT_EQ(r.Outcome, OutcomeNotReplaced);
  EXPECT_EQ(r.FailedAt, StepRename);
  EXPECT_EQ(r.Errno, 5);
  EXPECT_FALSE(r.CleanupErr);
  EXPECT_EQ(ReadAll(target), "new");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"journal"});

  // A failed directory flush: the new content is live, its durability unknown.
  Put(temp, "newest");
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view) {
    return op == "sync" ? base::OSError(5) : base::Error();
  });
  r = ReplaceWith(temp, target);
  base::SetOSFaultHookForTesting({});
  EXPECT_EQ(r.Outcome, OutcomeReplacedNotDurable);
  EXPECT_TRUE(r.Outcome.Replaced());
  EXPECT_NE(r.Error().message().find("(THE NEW CONTENT IS ALREADY LIVE and its durability is unknown)"),
            std::string::npos)
      << r.String();
  EXPECT_EQ(r.FailedAt, StepFsyncDir);
  EXPECT_EQ(ReadAll(target), "newest");

  // An empty temporary name must give an error rather than pass for a replacement.
  EXPECT_FALSE(ReplaceWith("", target).Err.message().empty());
}

}  // namespace
}  // namespace numir::durable
