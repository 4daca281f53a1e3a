// The programs the installer carries and where they go: the payload table and the layout
// of a program folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-setup/seam.h"

namespace numir::setup {

// File name to bytes.
using PayloadTable = std::map<std::string, std::string>;

// One file as the image carries it: its name, the size and SHA-256 the build recorded, and
// the bytes found (none when they cannot be read).
struct PayloadItem {
  std::string name;
  int64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
  std::optional<std::string> bytes;
};

// The table of the carried items: README.txt (any case) and unreadable items are left out,
// and so is an item whose bytes differ from its recorded size or digest.
PayloadTable payloadFrom(const std::vector<PayloadItem>& items);

// The manifest the build writes beside the files: one "name\tsize\tsha256" line per file,
// in the order of the file resources. Lines that do not parse are skipped.
std::vector<PayloadItem> parseManifest(std::string_view text);

// The table of this installer's own image (resources on Windows; empty elsewhere).
const PayloadTable& payloadFiles();

inline constexpr std::string_view kRequired[] = {"numir-windows-service.exe", "numir-app.exe", "wintun.dll",
                                                  "numir.ico"};
// True and "" when every required file is present; otherwise false and
// "в этой сборке нет: " with the missing names in byte order.
std::pair<bool, std::string> PayloadComplete(const PayloadTable& table);

struct layout {
  std::string dir;
  std::string service;
  std::string app;
  std::string icon;
  std::string uninst;
  std::string startDir;
  std::string shortcut;
};
// start_dir: the all-users Start-menu programs folder.
layout layoutFor(std::string_view dir, std::string_view start_dir);
layout layoutFor(Host& host, std::string_view dir);

// The default program and data folders, from the system's known folders.
std::string DefaultDir(Host& host);
std::string dataDir(Host& host);

}  // namespace numir::setup
