// The seams over the real system, under Wine in CI. Children are this test program again,
// told by the environment what to do.
#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <shobjidl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/numir-setup/platform.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"

namespace platform_windows_test {

using namespace numir;
using namespace numir::setup;

// Wine offers no private namespaces: the lock's holding and waiting are shown over a mutex
// of the test's own, named after the parent's process.
void* TestMutex() {
  std::string parent = base::Getenv("NUMIR_SETUP_LOCK_OWNER");
  std::wstring name = L"Local\\NUMIR-setup-test-lock-" + base::UTF8ToWide(parent);
  return CreateMutexW(nullptr, FALSE, name.c_str());
}

// Only when started as a child by the cases below.
TEST(Child, Act) {
  std::string mode = base::Getenv("NUMIR_SETUP_CHILD");
  if (mode.empty()) GTEST_SKIP() << "runs only as a child of the cases below";
  if (mode == "exit3") {
    std::fputs("  hello\n", stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
  }
  if (mode == "flood") {
    std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (mode == "hang") {
    ::Sleep(120000);
    std::_Exit(0);
  }
  if (mode == "lock") {
    SetLanguage(Lang::kRussian);
    auto lock = LockEngineWith(TestMutex, 300 * base::Millisecond);
    if (lock) std::_Exit(0);
    std::fputs(lock.error().message().c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(7);
  }
}

// Wine keeps no access lists on its files: what they say there means nothing.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

struct ChildEnv {
  explicit ChildEnv(const char* mode) { EXPECT_TRUE(base::Setenv("NUMIR_SETUP_CHILD", mode)); }
  ~ChildEnv() { (void)base::Unsetenv("NUMIR_SETUP_CHILD"); }
};

TEST(WinHost, RunGathersOutputExitCodeAndLimits) {
  auto host = SystemHost();
  auto self = host->OwnExecutable();
  ASSERT_TRUE(self);
  const std::vector<std::string> args = {"--gtest_filter=Child.Act", "--gtest_brief=1"};
  {
    ChildEnv env("exit3");
    RunResult r = host->Run(*self, args, std::nullopt);
    EXPECT_FALSE(r.start_error) << r.start_error.message();
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_THAT(r.output, ::testing::HasSubstr("  hello\r\nerr"));
    EXPECT_FALSE(r.timed_out);
  }
  {
    ChildEnv env("flood");
    RunResult r = host->Run(*self, args, 60 * base::Second);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.size(), 64u * 1024u) << "a flood is cut, and read to its end";
  }
  {
    ChildEnv env("hang");
    base::Duration start = host->Monotonic();
    RunResult r = host->Run(*self, args, base::Second);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(host->Monotonic() - start, 30 * base::Second);
  }
  RunResult missing = host->Run("C:\\no\\such\\program.exe", {}, std::nullopt);
  EXPECT_TRUE(missing.start_error);
}

// The engine lock taken on a task's thread that then ends is still held (a mutex goes with
// the thread that took it); a second run waits its limit and says why; the lock's end lets
// the next run in.
TEST(EngineLock, HeldPastTheTakingThreadAndBoundedWait) {
  auto host = SystemHost();
  auto self = host->OwnExecutable();
  ASSERT_TRUE(self);
  const std::vector<std::string> args = {"--gtest_filter=Child.Act", "--gtest_brief=1"};
  ASSERT_TRUE(base::Setenv("NUMIR_SETUP_LOCK_OWNER", std::to_string(GetCurrentProcessId())));
  std::unique_ptr<EngineLock> held;
  std::thread([&held] {
    auto lock = LockEngineWith(TestMutex, base::Second);
    ASSERT_TRUE(lock) << lock.error().message();
    held = std::move(*lock);
  }).join();
  ChildEnv env("lock");
  RunResult busy = host->Run(*self, args, 60 * base::Second);
  EXPECT_EQ(busy.exit_code, 7);
  const Lang was = Language();
  SetLanguage(Lang::kRussian);  // the child's
  EXPECT_THAT(busy.output, ::testing::HasSubstr(EngineBusyText()));
  SetLanguage(was);
  held.reset();
  RunResult free = host->Run(*self, args, 60 * base::Second);
  EXPECT_EQ(free.exit_code, 0) << free.output;

  // The product's lock lives in a namespace only administrators enter.
  auto real = LockEngine(base::Second);
  if (!real && UnderWine()) {
    std::printf("note: this system has no private namespaces: %s\n", real.error().message().c_str());
    return;
  }
  EXPECT_TRUE(real || !IsElevated()) << real.error().message();
}

TEST(WinHost, RegistryValuesRoundTrip) {
  auto host = SystemHost();
  const std::string key = "Software\\NUMIR-setup-test-" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(host->KeyCreate(Hive::kUser, key + "\\Sub"), 0u);
  EXPECT_EQ(host->KeyOpen(Hive::kUser, key, false), 0u);
  EXPECT_EQ(host->ValueSetString(Hive::kUser, key, "Name", "NUMIR"), 0u);
  EXPECT_EQ(host->ValueSetString(Hive::kUser, key, "Ru", "Путь"), 0u);
  EXPECT_EQ(host->ValueSetDword(Hive::kUser, key, "NoModify", 1), 0u);
  // The stored size counts the terminating zero.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base::UTF8ToWide(key).c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(k, L"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 12u);
  DWORD number = 0;
  size = sizeof number;
  EXPECT_EQ(RegQueryValueExW(k, L"NoModify", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(number, 1u);
  RegCloseKey(k);

  std::string text;
  EXPECT_EQ(host->ValueGetString(Hive::kUser, key, "Ru", 260, &text), 0u);
  EXPECT_EQ(text, "Путь");
  EXPECT_NE(host->ValueGetString(Hive::kUser, key, "Name", 5, &text), 0u) << "no room for the zero";
  EXPECT_EQ(host->ValueDelete(Hive::kUser, key, "Name"), 0u);
  EXPECT_EQ(host->ValueGetString(Hive::kUser, key, "Name", 260, &text), 2u);
  EXPECT_EQ(host->KeyDeleteTree(Hive::kUser, key), 0u);
  EXPECT_EQ(host->KeyOpen(Hive::kUser, key, false), 2u);
  EXPECT_EQ(host->KeyDeleteTree(Hive::kUser, key), 2u);
}

TEST(WinHost, ThisWindowsIsJudged) {
  WindowsVersion v = systemVersion();
  EXPECT_GE(v.major, 6u);
  EXPECT_GT(v.build, 0u);
  WindowsCheck c = checkWindows(v, nativeMachine());
  EXPECT_EQ(c.name.empty(), c.unsupported == 0) << c.name;
}

TEST(WinHost, FoldersComeFromTheSystem) {
  auto host = SystemHost();
  ASSERT_TRUE(base::Setenv("ProgramFiles", "C:\\users\\Public\\evil"));
  EXPECT_THAT(base::Getenv("ProgramFiles"), ::testing::HasSubstr("evil"));
  EXPECT_THAT(host->ProgramFiles(), ::testing::Not(::testing::HasSubstr("evil")));
  EXPECT_THAT(host->ProgramFiles(), ::testing::EndsWith("Program Files"));
  EXPECT_FALSE(host->ProgramData().empty());
  EXPECT_THAT(host->CommonPrograms(), ::testing::EndsWith("Programs"));
  EXPECT_FALSE(host->WindowsDir().empty());
  (void)base::Unsetenv("ProgramFiles");
}

TEST(WinFs, PrivateFolderIsNewAndClosed) {
  auto fs = SystemFs();
  std::string dir = base::Join(base::TempDir(), "numir-setup-private-" + std::to_string(GetCurrentProcessId()));
  ASSERT_TRUE(fs->MkdirPrivate(dir));
  auto again = fs->MkdirPrivate(dir);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist)) << again.error().message();
  if (!UnderWine()) EXPECT_FALSE(fs->WritableByOthers(dir));
  ASSERT_TRUE(fs->WritePlain(base::Join(dir, "a.txt"), "a", 0644));
  auto entries = fs->ReadDir(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_FALSE(fs->Remove(dir)) << "not empty";
  EXPECT_TRUE(fs->Remove(base::Join(dir, "a.txt")));
  EXPECT_TRUE(fs->Remove(dir));
  auto gone = fs->Stat(dir);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist));
  auto listed = fs->ReadDir(dir);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(base::Is(listed.error(), base::ErrNotExist)) << listed.error().message();
}

TEST(WinHost, ShortcutCarriesTargetAndAppID) {
  auto host = SystemHost();
  std::string dir = base::Join(base::TempDir(), "numir-setup-link-" + std::to_string(GetCurrentProcessId()));
  std::string link = base::Join(dir, "Start\\NUMIR.lnk");
  auto self = host->OwnExecutable();
  ASSERT_TRUE(self);
  auto st = host->CreateShortcut(link, *self, base::Dir(*self), "", "Fast, private internet access", "QuilloLabs.NUMIR");
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IShellLinkW* sl = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&sl))));
  IPersistFile* pf = nullptr;
  ASSERT_TRUE(SUCCEEDED(sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))));
  ASSERT_TRUE(SUCCEEDED(pf->Load(base::UTF8ToWide(link).c_str(), STGM_READ)));
  wchar_t path[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(sl->GetPath(path, MAX_PATH, nullptr, 0)));
  EXPECT_EQ(base::Dir(base::WideToUTF8(path)).empty(), false);
  EXPECT_EQ(base::Base(base::WideToUTF8(path)), base::Base(*self));
  IPropertyStore* store = nullptr;
  if (SUCCEEDED(sl->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store))) && store) {
    PROPERTYKEY id = {{0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};
    PROPVARIANT v{};
    if (SUCCEEDED(store->GetValue(id, &v)) && v.vt == VT_LPWSTR) {
      EXPECT_EQ(base::WideToUTF8(v.pwszVal), "QuilloLabs.NUMIR");
      CoTaskMemFree(v.pwszVal);
    } else {
      std::printf("note: this system's link object keeps no application id\n");
    }
    store->Release();
  }
  pf->Release();
  sl->Release();
  CoUninitialize();
  (void)base::RemoveAll(dir);
}

}  // namespace platform_windows_test

namespace platform_windows_test {

// This suite's image carries testdata/payload the way the installer carries its payload.
TEST(Embedded, ResourcesCarryTheFilesWithSizesAndDigests) {
  auto items = numir::setup::EmbeddedPayload();
  ASSERT_EQ(items.size(), 2u) << "README.txt is not carried";
  auto table = numir::setup::payloadFrom(items);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table["numir-app.exe"], "the app\n");
  EXPECT_EQ(table["numir.ico"], "icon bytes");
  // A digest that does not match counts as missing.
  items[0].sha256[0] = items[0].sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(numir::setup::payloadFrom(items).size(), 1u);
}

// The installer built in this tree carries the service program and the app built beside it,
// byte for byte; only the files the tree does not make can be missing, and with them the
// file list is whole and the payload complete.
TEST(Embedded, TheBuiltInstallerCarriesTheProgramsBuiltHere) {
  auto self = SystemHost()->OwnExecutable();
  ASSERT_TRUE(self);
  std::string here = base::Dir(*self);
  std::string image = base::Join(here, "numir-setup.exe");
  auto items = EmbeddedPayload(image);
  ASSERT_FALSE(items.empty()) << image << " carries nothing";
  auto table = payloadFrom(items);
  EXPECT_EQ(table.size(), items.size()) << "every carried file matches its size and digest";

  for (std::string_view name : {"numir-windows-service.exe", "numir-app.exe"}) {
    std::string folder(name.substr(0, name.size() - 4));
    auto built = base::ReadFile(base::Join({base::Dir(here), folder, name}));
    ASSERT_TRUE(built) << name;
    auto carried = table.find(std::string(name));
    ASSERT_NE(carried, table.end()) << name << " is not carried";
    EXPECT_EQ(carried->second.size(), built->size()) << name;
    EXPECT_TRUE(carried->second == *built) << name << " differs from the program built here";
  }

  std::vector<std::string> absent;
  for (std::string_view name : kRequired)
    if (!table.contains(std::string(name))) absent.emplace_back(name);
  auto [complete, message] = PayloadComplete(table);
  if (absent.empty()) {
    EXPECT_TRUE(complete) << message;
  } else {
    EXPECT_THAT(absent, ::testing::IsSubsetOf({"wintun.dll"})) << "numir.ico is drawn by this tree";
    EXPECT_FALSE(complete);
    std::sort(absent.begin(), absent.end());
    std::string list;
    for (const auto& a : absent) list += (list.empty() ? "" : ", ") + a;
    EXPECT_EQ(message, "в этой сборке нет: " + list);
  }
  for (const auto& name : absent) table[name] = "supplied with the build";
  EXPECT_EQ(PayloadComplete(table), std::make_pair(true, std::string()));
}

// The installer usually starts from Downloads, where a web page can drop a DLL. The loader
// resolves a static import that is no KnownDLL from the program's own folder before main
// runs, so every static import must be one that the system always takes from itself.
TEST(Image, TheInstallerImportsOnlyKnownDlls) {
  auto self = SystemHost()->OwnExecutable();
  ASSERT_TRUE(self);
  auto bytes = base::ReadFile(base::Join(base::Dir(*self), "numir-setup.exe"));
  ASSERT_TRUE(bytes);
  const std::string& img = *bytes;
  auto u32 = [&img](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= img.size()) std::memcpy(&v, img.data() + at, 4);
    return v;
  };
  const size_t pe = u32(0x3C), opt = pe + 24;
  ASSERT_EQ(u32(pe), 0x4550u);
  const uint16_t sections = uint16_t(u32(pe + 6)), opt_size = uint16_t(u32(pe + 20));
  auto offset = [&](uint32_t rva) -> size_t {
    for (size_t i = 0; i < sections; ++i) {
      size_t s = opt + opt_size + i * 40;
      uint32_t va = u32(s + 12), size = u32(s + 16), raw = u32(s + 20);
      if (rva >= va && rva < va + size) return raw + (rva - va);
    }
    return 0;
  };
  const uint32_t imports = u32(opt + 112 + 8);  // the import table's entry of the data directory
  ASSERT_NE(imports, 0u);
  const std::set<std::string> known = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll", "gdi32.dll",
                                       "shell32.dll",  "ole32.dll",    "oleaut32.dll", "ws2_32.dll", "combase.dll",
                                       "shlwapi.dll",  "imm32.dll",    "rpcrt4.dll",   "sechost.dll", "comdlg32.dll"};
  std::vector<std::string> names;
  for (size_t d = offset(imports); d && u32(d + 12) != 0; d += 20) {
    size_t at = offset(u32(d + 12));
    std::string name;
    while (at < img.size() && img[at]) name += char(std::tolower(static_cast<unsigned char>(img[at++])));
    names.push_back(name);
  }
  EXPECT_FALSE(names.empty());
  for (const auto& n : names) EXPECT_TRUE(known.count(n)) << n << " is imported statically and is no KnownDLL";
}

}  // namespace platform_windows_test

namespace platform_windows_test {

// The held image: nobody writes, renames or deletes the file, and its bytes are those of the
// image that runs; another program's bytes, or this one's with a byte changed, are not.
TEST(OwnImage, HeldAgainstReplacementAndMatchedToTheRunningImage) {
  auto self = SystemHost()->OwnExecutable();
  ASSERT_TRUE(self);
  ASSERT_TRUE(HoldOwnImage());
  std::wstring path = base::UTF8ToWide(*self);
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (DWORD access : {DWORD(GENERIC_WRITE), DWORD(DELETE), DWORD(FILE_APPEND_DATA)}) {
    HANDLE h = CreateFileW(path.c_str(), access, all, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD code = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "access " << access;
    EXPECT_EQ(code, DWORD(ERROR_SHARING_VIOLATION)) << "access " << access;
  }
  EXPECT_FALSE(MoveFileExW(path.c_str(), (path + L".moved").c_str(), 0));
  // Readers are still let in: the elevated half holds the same file.
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

  auto image = SystemHost()->OwnImage();
  ASSERT_TRUE(image) << image.error().message();
  auto on_disk = base::ReadFile(*self);
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(*image == *on_disk);
  const void* module = GetModuleHandleW(nullptr);
  EXPECT_TRUE(ImageIsFile(module, *image));
  std::string changed = *image;
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(static_cast<const char*>(module) + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* text = IMAGE_FIRST_SECTION(nt);
  changed[text->PointerToRawData + 16] ^= 0x5a;
  EXPECT_FALSE(ImageIsFile(module, changed));
  auto other = base::ReadFile(base::Join(base::Dir(*self), "numir-setup.exe"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(ImageIsFile(module, *other));
}

}  // namespace platform_windows_test
