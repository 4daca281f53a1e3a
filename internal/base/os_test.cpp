/*
 * Runs the os.h wrappers against the real file system and process environment, so the same
 * expectations check the Windows and the POSIX build. The file tests share a fixture that gives
 * each test a fresh temporary directory and removes it afterwards; the environment and path tests
 * need no directory and stand alone. Failures are judged in three ways: by the sentinel they wrap,
 * by the OS code they carry and by the "op path: " text at the front. The last file tests install
 * a process-wide fault hook, make one call, and clear the hook before asserting, so that an early
 * return can't leave it behind.
 */
#include "internal/base/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <string>
#include <vector>

namespace numir::base {
namespace os_test {

#ifdef _WIN32
// A constant rather than a macro at each use, so both branches of an if (!kWindows) are still
// compiled on both platforms.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Owns one scratch directory per test. Paths in the tests are built with P(), so nothing is
// created outside it.
class OsTest : public ::testing::Test {
 protected:
  // dir_ is set only once the directory exists. If the assertion fails, the test body is skipped
  // but TearDown still runs.
  void SetUp() override {
    auto d = MkdirTemp("", "numir-os-*");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override {
    // Guards the case where SetUp failed: dir_ is then still empty and there is nothing to remove.
    if (!dir_.empty()) {
      EXPECT_TRUE(RemoveAll(dir_).has_value());
    }
  }
  std::string P(std::string_view name) const { return Join(dir_, name); }
  // Uses EXPECT and not ASSERT because ASSERT needs a function returning void. On a failed listing
  // it returns an empty vector, but the test is already marked as failed.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    auto entries = ReadDir(dir_);
    EXPECT_TRUE(entries.has_value());
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  std::string dir_;
};

TEST_F(OsTest, WriteAndReadBack) {
  // The explicit length keeps the bytes after the embedded NUL: 5 + 1 + 6 + 1 = 13. The final 0xff
  // isn't valid UTF-8, so this also shows that content passes through as raw bytes.
  std::string data("first\0second\xff", 13);
  ASSERT_TRUE(WriteFile(P("a"), std::string(1000, 'x'), 0600).has_value());
  // Truncates longer old content.
  ASSERT_TRUE(WriteFile(P("a"), data, 0600).has_value());
  EXPECT_EQ(ReadFile(P("a")).value(), data);
  ASSERT_TRUE(WriteFile(P("empty"), "", 0600).has_value());
  EXPECT_EQ(ReadFile(P("empty")).value(), "");

  auto st = Stat(P("a"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size, 13);
  EXPECT_FALSE(st->is_dir);
  EXPECT_EQ(st->name, "a");
  // A coarse lower bound that catches a wrong unit or epoch: seconds or microseconds in this field
  // would fall far below it.
  EXPECT_GT(st->mtime_unix_nano, 1600000000LL * 1000000000);
  // Allows a minute of clock skew ahead and an hour behind, since the file system's clock and
  // resolution may differ from SystemClock.
  EXPECT_LT(st->ModTime().Sub(SystemClock().Now()), Minute);
  EXPECT_GT(st->ModTime().Sub(SystemClock().Now()), -Hour);
  if (!kWindows) {
    // Exact mode bits hold only on POSIX. On Windows the mode is derived from the read-only
    // attribute, so 0600 reads back as 0666.
    EXPECT_EQ(st->mode, 0600u);
    EXPECT_TRUE(st->has_owner);
  }
}

TEST_F(OsTest, ErrorsWrapSentinelsAndReadLikeGo) {
  std::string missing = P("missing");
  struct Case {
    const char* what;
    Error err;
    // A reference to the global sentinel, which outlives the table. err is held by value because
    // each ErrorOf result is a temporary.
    const Error& sentinel;
    std::string prefix;
  };
  ASSERT_TRUE(WriteFile(P("f"), "x", 0600).has_value());
  ASSERT_TRUE(Mkdir(P("d"), 0700).has_value());
  // Makes "d" non-empty, which the "remove non-empty dir" case below depends on.
  ASSERT_TRUE(WriteFile(P("d/inner"), "x", 0600).has_value());
  // The calls run in order while this list is being built, before the first check. Each is meant
  // to fail without changing the directory, so no case disturbs the next.
  std::vector<Case> cases = {
      {"read missing", ErrorOf(ReadFile(missing)), ErrNotExist, "open " + missing + ": "},
      {"stat missing", ErrorOf(Stat(missing)), ErrNotExist, "stat " + missing + ": "},
      {"remove missing", ErrorOf(Remove(missing)), ErrNotExist, "remove " + missing + ": "},
      {"mkdir existing", ErrorOf(Mkdir(P("d"), 0700)), ErrExist, "mkdir " + P("d") + ": "},
      {"exclusive create", ErrorOf(OpenFile(P("f"), kOpenWrite | kOpenCreate | kOpenExclusive, 0600)),
       ErrExist, "open " + P("f") + ": "},
      {"remove non-empty dir", ErrorOf(Remove(P("d"))), ErrExist, "remove " + P("d") + ": "},
      {"rename missing", ErrorOf(Rename(missing, P("g"))), ErrNotExist,
       "rename " + missing + " " + P("g") + ": "},
      {"create in missing dir", ErrorOf(WriteFile(P("nodir/x"), "x", 0600)), ErrNotExist,
       "open " + P("nodir/x") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.err);
    EXPECT_TRUE(Is(c.err, c.sentinel)) << c.err.message();
    EXPECT_TRUE(OSCode(c.err).has_value());
    EXPECT_EQ(c.err.message().substr(0, c.prefix.size()), c.prefix);
    // Something must follow the prefix, namely the system's own error text, whose wording differs
    // between platforms.
    EXPECT_GT(c.err.message().size(), c.prefix.size());
  }
  if (!kWindows) {
    EXPECT_EQ(ErrorOf(ReadFile(missing)).message(), "open " + missing + ": no such file or directory");
  }
  EXPECT_EQ(OSErrorText(OSCode(ErrorOf(Stat(missing))).value()).empty(), false);
  // A NUL inside a path names nothing rather than a shorter path.
  std::string with_nul = P("f") + std::string("\0x", 2);
  EXPECT_FALSE(ReadFile(with_nul).has_value());
}

TEST_F(OsTest, FileLifecycle) {
  auto f = OpenFile(P("log"), kOpenWrite | kOpenCreate | kOpenAppend, 0644);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Name() gives back the path as it was passed to OpenFile, not just its last element.
  EXPECT_EQ(f->Name(), P("log"));
  ASSERT_TRUE(f->Write("one\n").has_value());
  ASSERT_TRUE(f->Sync().has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_FALSE(f->is_open());
  // A second Close must report ErrFileClosed instead of closing the handle again, as the OS may
  // have reused its value for another file.
  auto again = f->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrFileClosed));
  EXPECT_TRUE(Is(ErrorOf(f->Write("x")), ErrFileClosed));

  // Append keeps what is there.
  auto g = OpenFile(P("log"), kOpenWrite | kOpenAppend, 0);
  // Mode 0 is harmless in this open: without kOpenCreate no file is made, so the mode isn't
  // applied.
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->Write("two\n").has_value());
  ASSERT_TRUE(g->Close().has_value());
  EXPECT_EQ(ReadFile(P("log")).value(), "one\ntwo\n");

  // Reading to the end gives 0.
  auto r = Open(P("log"));
  ASSERT_TRUE(r.has_value());
  uint8_t buf[64];
  // "one\n" and "two\n" make 8 bytes, well under the 64-byte buffer, so one call gets them all and
  // the next one reports the end.
  EXPECT_EQ(r->Read(buf).value(), 8u);
  EXPECT_EQ(r->Read(buf).value(), 0u);
  EXPECT_EQ(r->Stat().value().size, 8);
}

TEST_F(OsTest, ChmodAffectsWritability) {
  auto t = CreateTemp(dir_, "ro.*");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->file.Write("x").has_value());
  ASSERT_TRUE(t->file.Chmod(0400).has_value());
  ASSERT_TRUE(t->file.Close().has_value());
  auto st = Stat(t->path).value();
  // Tests single bits because the full value differs: 0400 on POSIX, but 0444 for a read-only file
  // on Windows.
  EXPECT_EQ(st.mode & 0200, 0u);
  EXPECT_EQ(st.mode & 0400, 0400u);
  // On POSIX a read-only file can still be replaced by rename (Windows refuses that).
  if (!kWindows) {
    ASSERT_TRUE(WriteFile(P("new"), "y", 0600).has_value());
    ASSERT_TRUE(Rename(P("new"), t->path).has_value());
    EXPECT_EQ(ReadFile(t->path).value(), "y");
  }
  // Either way it can be removed.
  EXPECT_TRUE(Remove(t->path).has_value());

  // On POSIX the rename above replaced the first file with a writable one, so this second file is
  // what proves there that a read-only file can be removed.
  auto u = CreateTemp(dir_, "ro2.*");
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->file.Chmod(0400).has_value());
  ASSERT_TRUE(u->file.Close().has_value());
  EXPECT_TRUE(Remove(u->path).has_value());
}

TEST_F(OsTest, CreateTempNamesAreFreshAndExclusive) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; i++) {
    auto t = CreateTemp(dir_, ".state.json.*");
    ASSERT_TRUE(t.has_value()) << t.error().message();
    std::string base = Base(t->path);
    ASSERT_EQ(base.rfind(".state.json.", 0), 0u) << base;
    // ".state.json." is 12 characters long, so what is left is the part that replaced the star.
    std::string digits = base.substr(12);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << base;
    EXPECT_EQ(Dir(t->path), Clean(dir_));
    paths.push_back(t->path);
  }
  std::sort(paths.begin(), paths.end());
  // std::unique finds equal neighbours only, hence the sort. It returns the end when no path
  // occurs twice.
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());

  auto suffix = CreateTemp(dir_, "pre*.tmp");
  ASSERT_TRUE(suffix.has_value());
  EXPECT_EQ(Ext(suffix->path), ".tmp");
  auto no_star = CreateTemp(dir_, "plain");
  ASSERT_TRUE(no_star.has_value());
  // Without a star the generated part goes at the end, so the pattern stays as a prefix.
  EXPECT_EQ(Base(no_star->path).rfind("plain", 0), 0u);

  // A separator in the pattern would place the file in another directory, so it is refused under
  // its own sentinel rather than as a missing path.
  EXPECT_TRUE(Is(ErrorOf(CreateTemp(dir_, "a/b*")), ErrPatternHasSeparator));
  EXPECT_TRUE(Is(ErrorOf(CreateTemp(P("nodir"), "x*")), ErrNotExist));
}

TEST_F(OsTest, DirectoriesAndRename) {
  std::string deep = P("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());  // already there
  EXPECT_TRUE(Stat(deep).value().is_dir);
  if (!kWindows) {
    EXPECT_EQ(Stat(deep).value().mode, 0700u);
  }
  ASSERT_TRUE(WriteFile(P("a/file"), "x", 0600).has_value());
  // A regular file in the middle of the path, or as its last element, must make MkdirAll fail;
  // only an existing directory counts as done.
  EXPECT_FALSE(MkdirAll(P("a/file/sub"), 0700).has_value());
  EXPECT_FALSE(MkdirAll(P("a/file"), 0700).has_value());

  ASSERT_TRUE(WriteFile(P("a/b/one"), "1", 0600).has_value());
  ASSERT_TRUE(WriteFile(P("a/b/two"), "2", 0600).has_value());
  // The target exists with content "2", so reading "1" afterwards proves that the rename replaced
  // it.
  ASSERT_TRUE(Rename(P("a/b/one"), P("a/b/two")).has_value());
  EXPECT_EQ(ReadFile(P("a/b/two")).value(), "1");
  EXPECT_TRUE(Is(ErrorOf(Stat(P("a/b/one"))), ErrNotExist));
  EXPECT_TRUE(SyncDir(P("a/b")).has_value());

  auto entries = ReadDir(P("a")).value();
  ASSERT_EQ(entries.size(), 2u);
  // Checking by index relies on ReadDir sorting by name, so "b" comes before "file".
  EXPECT_EQ(entries[0].name, "b");
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_EQ(entries[1].name, "file");
  EXPECT_FALSE(entries[1].is_dir);

  ASSERT_TRUE(Mkdir(P("empty"), 0700).has_value());
  EXPECT_TRUE(Remove(P("empty")).has_value());
  EXPECT_TRUE(RemoveAll(P("a")).has_value());
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(RemoveAll(P("a")).has_value());  // missing is fine
}

TEST_F(OsTest, ChtimesSetsTheModificationTime) {
  ASSERT_TRUE(WriteFile(P("f"), "x", 0600).has_value());
  // Whole seconds and a fraction that FILETIME's 100 ns ticks also hold.
  const Time old = Time::FromUnixNano(int64_t(1600000000) * 1000000000 + 123456700);
  ASSERT_TRUE(Chtimes(P("f"), old, old).has_value());
  EXPECT_EQ(Stat(P("f")).value().mtime_unix_nano, old.UnixNano());
  auto missing = Chtimes(P("absent"), old, old);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().message();
}

TEST_F(OsTest, WithoutPathDropsOnlyThisLayersPathPrefix) {
  auto missing = Open(P("absent"));
  ASSERT_FALSE(missing.has_value());
  Error bare = WithoutPath(missing.error());
  EXPECT_EQ(bare.message(), OSErrorText(OSCode(missing.error()).value()));
  EXPECT_TRUE(Is(bare, ErrNotExist));
  EXPECT_EQ(OSCode(bare), OSCode(missing.error()));
  // Anything else is left as it is.
  Error plain("open somewhere: gone", {ErrNotExist});
  // same() is used here instead of comparing messages: the error must come back untouched even
  // though its text looks like an "op path: " prefix.
  EXPECT_TRUE(WithoutPath(plain).same(plain));
  EXPECT_FALSE(WithoutPath(Error()));
}

TEST_F(OsTest, FaultHookFailsSyncDirAsTheSystemWould) {
  ASSERT_TRUE(Mkdir(P("sub"), 0700).has_value());
  std::vector<std::string> asked;
  // The lambda captures locals by reference, so it must be removed before this test returns.
  SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> Error {
    asked.push_back(std::string(op) + " " + std::string(path));
    return path == dir_ ? OSError(5) : Error();
  });
  auto st = SyncDir(dir_);
  auto other = SyncDir(P("sub"));
  // Cleared before the first ASSERT, which could leave the function early and keep a hook with
  // dangling references.
  SetOSFaultHookForTesting({});
  ASSERT_FALSE(st.has_value());
  // The hook returned a bare OS error; the operation and path in front were added by the wrapper.
  // Building the text with OSErrorText lets one check serve both platforms.
  EXPECT_EQ(st.error().message(), "sync " + dir_ + ": " + OSErrorText(5));
  EXPECT_EQ(OSCode(st.error()), 5);
  EXPECT_TRUE(other.has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"sync " + dir_, "sync " + P("sub")}));
  EXPECT_TRUE(SyncDir(dir_).has_value());
}

TEST_F(OsTest, FaultHookFailsEachFileCall) {
  const std::string f = P("f");
  ASSERT_TRUE(WriteFile(f, "data", 0600).has_value());
  // Each call turns its result into a plain Error, empty on success, so that one loop can check
  // them all.
  struct Case {
    std::string op;
    std::function<Error()> call;
  } cases[] = {
      {"open", [&] { auto r = OpenFile(f, kOpenRead, 0); return r ? Error() : r.error(); }},
      {"stat", [&] { auto r = Stat(f); return r ? Error() : r.error(); }},
      {"read", [&] { auto r = ReadFile(f); return r ? Error() : r.error(); }},
      {"write", [&] {
         auto file = OpenFile(f, kOpenWrite | kOpenAppend, 0);
         if (!file) return file.error();
         auto st = file->Write(std::string_view("more"));
         return st ? Error() : st.error();
       }},
      {"fsync", [&] {
         auto file = OpenFile(f, kOpenWrite, 0);
         if (!file) return file.error();
         auto st = file->Sync();
         return st ? Error() : st.error();
       }},
      {"close", [&] {
         auto file = OpenFile(f, kOpenRead, 0);
         if (!file) return file.error();
         auto st = file->Close();
         return st ? Error() : st.error();
       }},
      {"seek", [&] {
         auto file = OpenFile(f, kOpenRead, 0);
         if (!file) return file.error();
         auto st = file->Seek(2);
         return st ? Error() : st.error();
       }},
      {"rename", [&] { auto r = Rename(f, P("g")); return r ? Error() : r.error(); }},
      {"remove", [&] { auto r = Remove(f); return r ? Error() : r.error(); }},
  };
  for (const Case& c : cases) {
    SetOSFaultHookForTesting([&](std::string_view op, std::string_view) -> Error {
      // Only the operation under test fails. In the "write" case, for example, the open before it
      // goes through and the fault hits the Write itself.
      return op == c.op ? OSError(5) : Error();
    });
    Error err = c.call();
    SetOSFaultHookForTesting({});
    ASSERT_TRUE(err) << c.op;
    // For "rename" too the message names just the source path, unlike a real rename failure, which
    // names both.
    EXPECT_EQ(err.message(), c.op + " " + f + ": " + OSErrorText(5));
    EXPECT_EQ(OSCode(err), 5) << c.op;
    // Nothing was changed on disk by the refused call.
    auto back = ReadFile(f);
    ASSERT_TRUE(back.has_value()) << c.op;
    EXPECT_EQ(*back, "data");
  }
}

TEST_F(OsTest, FaultHookMakesAShortWrite) {
  const std::string f = P("short");
  // With 8 bytes to write these limits mean nothing written, a partial write of 3, and a limit
  // beyond the data that must not cause an error.
  for (size_t limit : {size_t{0}, size_t{3}, size_t{9}}) {
    SetOSFaultHookForTesting([&](std::string_view op, std::string_view) -> Error {
      return op == "write" ? ShortWriteError(limit, 0) : Error();
    });
    // Truncating gives each round an empty file, so bytes from the previous limit can't satisfy
    // the check at the end.
    auto file = OpenFile(f, kOpenWrite | kOpenCreate | kOpenTruncate, 0600);
    ASSERT_TRUE(file.has_value());
    auto st = file->Write(std::string_view("abcdefgh"));
    SetOSFaultHookForTesting({});
    ASSERT_TRUE(file->Close().has_value());
    const size_t want = std::min<size_t>(limit, 8);
    if (want == 8) {
      EXPECT_TRUE(st.has_value()) << limit;
    } else {
      ASSERT_FALSE(st.has_value()) << limit;
      EXPECT_EQ(st.error().message(), "write " + f + ": short write");
      const ShortWrite* sw = As<ShortWrite>(st.error());
      ASSERT_NE(sw, nullptr);
      EXPECT_EQ(sw->written, want);
      // The hook passed 0 as the total; the 8 expected here must come from the size of the data
      // being written.
      EXPECT_EQ(sw->total, 8u);
      EXPECT_FALSE(OSCode(st.error()).has_value());
    }
    // The bytes on disk must agree with the reported count: for limit 3 the file holds "abc".
    EXPECT_EQ(*ReadFile(f), std::string("abcdefgh").substr(0, want)) << limit;
  }
}

TEST(OsEnv, SetLookupUnset) {
  const std::string name = "NUMIR_OS_TEST_VAR";
  // Removes a value that the process may have inherited, so the lookup below starts from a known
  // state.
  ASSERT_TRUE(Unsetenv(name).has_value());
  EXPECT_FALSE(LookupEnv(name).has_value());
  EXPECT_EQ(Getenv(name), "");
  ASSERT_TRUE(Setenv(name, "").has_value());
  // Set but empty is present; on Windows an empty value removes the variable.
  if (!kWindows) {
    EXPECT_EQ(LookupEnv(name), std::optional<std::string>(""));
  }
  // A two-byte UTF-8 character, which on Windows has to survive conversion to UTF-16 and back.
  ASSERT_TRUE(Setenv(name, "v\xc3\xa9").has_value());
  EXPECT_EQ(Getenv(name), "v\xc3\xa9");
  ASSERT_TRUE(Unsetenv(name).has_value());
  EXPECT_FALSE(LookupEnv(name).has_value());
  // "=" separates name from value in the environment block, so it can't be part of a name.
  EXPECT_FALSE(Setenv("A=B", "x").has_value());
  EXPECT_FALSE(Setenv("", "x").has_value());
  EXPECT_FALSE(TempDir().empty());
}

// One input with the expected results of Clean, Dir, Base and IsAbs, each applied to the raw input
// and not to one another's output.
struct PathCase {
  const char* in;
  const char* clean;
  const char* dir;
  const char* base;
  bool abs;
};

TEST(OsPaths, MatchGoFilepath) {
#ifdef _WIN32
  // Being absolute takes both a volume and a root here: "C:a" is relative to the drive's current
  // directory, and "\\a" has a root but no drive, so both are false.
  const std::vector<PathCase> cases = {
      {"", ".", ".", ".", false},
      {"a/b", "a\\b", "a", "b", false},
      {"a\\b\\", "a\\b", "a\\b", "b", false},
      {"C:\\a\\..\\b", "C:\\b", "C:\\", "b", true},
      {"C:/a/./b/", "C:\\a\\b", "C:\\a\\b", "b", true},
      {"C:", "C:.", "C:.", "\\", false},
      {"C:a", "C:a", "C:.", "a", false},
      {"C:\\", "C:\\", "C:\\", "\\", true},
      {"\\a", "\\a", "\\", "a", false},
      {"\\\\host\\share\\x\\..", "\\\\host\\share\\", "\\\\host\\share\\x", "..", true},
      {"..\\..\\a", "..\\..\\a", "..\\..", "a", false},
  };
#else
  // Dir cleans what stands before the last separator, so "a//b/" gives "a/b" while Base ignores
  // the trailing slash and gives "b". In "a/../.." the first ".." cancels "a" and the second is
  // left over.
  const std::vector<PathCase> cases = {
      {"", ".", ".", ".", false},
      {"/", "/", "/", "/", true},
      {"a/b", "a/b", "a", "b", false},
      {"a//b/", "a/b", "a/b", "b", false},
      {"/a/../b", "/b", "/", "b", true},
      {"/../x", "/x", "/", "x", true},
      {"../../a", "../../a", "../..", "a", false},
      {"a/../..", "..", ".", "..", false},
      {"./a/./b", "a/b", "a", "b", false},
      {"abc", "abc", ".", "abc", false},
      {"/a/b/.state.json.123", "/a/b/.state.json.123", "/a/b", ".state.json.123", true},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(IsAbs(c.in), c.abs);
  }
  std::string s(1, kPathSeparator);
  // Empty elements are skipped and the result is cleaned: "a/b/../c" becomes "a/c".
  EXPECT_EQ(Join({"a", "", "b", "../c"}), "a" + s + "c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
  // The dot belongs to the directory; only the last path element can have an extension.
  EXPECT_EQ(Ext("a.b/c"), "");

  auto abs = Abs("x/../y");
  ASSERT_TRUE(abs.has_value());
  EXPECT_TRUE(IsAbs(*abs));
  EXPECT_EQ(Base(*abs), "y");
  // Applying Abs to a path that is already absolute and clean must change nothing.
  EXPECT_EQ(Abs(*abs).value(), *abs);
}

}  // namespace
}  // namespace numir::base
