#include "cmd/numir-setup/payload.h"

#include <gtest/gtest.h>

#include "cmd/numir-setup/fake.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"

namespace payload_test {

using namespace numir;
using namespace numir::setup;

PayloadItem Item(const std::string& name, const std::string& bytes) {
  return {name, static_cast<int64_t>(bytes.size()),
          base::HexEncode(std::span<const uint8_t>(base::Sha256(std::string_view(bytes)))), bytes};
}

TEST(Payload, TableKeepsOnlyWholeFilesAndNeverTheNote) {
  std::vector<PayloadItem> items = {Item("numir-app.exe", "app"), Item("ReadMe.TXT", "note"),
                                    Item("numir.ico", "")};
  PayloadItem cut = Item("numir-windows-service.exe", "service");
  cut.bytes = "servic";
  items.push_back(cut);
  PayloadItem altered = Item("wintun.dll", "wintun");
  (*altered.bytes)[0] = 'W';
  items.push_back(altered);
  PayloadItem unreadable = Item("ru-direct-services.txt", "list");
  unreadable.bytes.reset();
  items.push_back(unreadable);
  items.push_back(Item("..\\evil.dll", "x"));

  PayloadTable t = payloadFrom(items);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("numir-app.exe"), "app");
  EXPECT_EQ(t.at("numir.ico"), "") << "an empty file counts as present";
  auto [ok, msg] = PayloadComplete(t);
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "в этой сборке нет: numir-windows-service.exe, wintun.dll");
}

TEST(Payload, CompleteNamesWhatIsMissingInByteOrder) {
  PayloadTable t = {{"numir-windows-service.exe", "s"}, {"numir-app.exe", "a"}};
  EXPECT_EQ(PayloadComplete(t).second, "в этой сборке нет: numir.ico, wintun.dll");
  t["wintun.dll"] = "w";
  t["numir.ico"] = "i";
  EXPECT_EQ(PayloadComplete(t), std::make_pair(true, std::string()));
  EXPECT_EQ(PayloadComplete({}).second,
            "в этой сборке нет: numir-app.exe, numir-windows-service.exe, numir.ico, wintun.dll");
}

TEST(Payload, ManifestLines) {
  auto items = parseManifest("a.exe\t3\tabc\r\nbroken line\nb.dll\tx\tdef\n");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "a.exe");
  EXPECT_EQ(items[0].size, 3);
  EXPECT_EQ(items[0].sha256, "abc");
  EXPECT_EQ(items[1].name, "") << "a line that does not parse keeps its place";
  EXPECT_EQ(items[2].size, -1);
  EXPECT_TRUE(parseManifest("").empty());
}

TEST(Layout, PathsOfAProgramFolder) {
  for (const char* dir : {"C:\\Program Files\\NUMIR", "C:\\Program Files\\NUMIR\\", "C:\\Program Files\\\\x\\..\\NUMIR"}) {
    layout l = layoutFor(dir, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
    EXPECT_EQ(l.service, "C:\\Program Files\\NUMIR\\numir-windows-service.exe") << dir;
    EXPECT_EQ(l.app, "C:\\Program Files\\NUMIR\\numir-app.exe");
    EXPECT_EQ(l.icon, "C:\\Program Files\\NUMIR\\numir.ico");
    EXPECT_EQ(l.uninst, "C:\\Program Files\\NUMIR\\numir-uninstall.exe");
    EXPECT_EQ(l.shortcut, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\NUMIR.lnk");
  }
}

// The folders come from the system's known folders; an elevated installer inherits the
// user's environment, which must not pick where LocalSystem runs from.
TEST(Layout, FoldersFromTheSystemNotTheEnvironment) {
  fake::World w;
  fake::FakeFs fs(w);
  fake::FakeHost host(w, fs);
  ASSERT_TRUE(base::Setenv("ProgramFiles", "C:\\Users\\u\\Evil"));
  ASSERT_TRUE(base::Setenv("ProgramData", "C:\\Users\\u\\Evil"));
  EXPECT_EQ(DefaultDir(host), "C:\\Program Files\\NUMIR");
  EXPECT_EQ(dataDir(host), "C:\\ProgramData\\NUMIR");
  (void)base::Unsetenv("ProgramFiles");
  (void)base::Unsetenv("ProgramData");
  w.program_files = "";
  w.program_data = "";
  EXPECT_EQ(DefaultDir(host), "C:\\Program Files\\NUMIR");
  EXPECT_EQ(dataDir(host), "C:\\ProgramData\\NUMIR");
  w.program_files = "D:\\Apps";
  EXPECT_EQ(DefaultDir(host), "D:\\Apps\\NUMIR");
}

}  // namespace payload_test
