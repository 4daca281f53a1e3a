#include "cmd/numir-setup/payload.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strconv.h"
#include "internal/windowsdll/windowsdll.h"
#include "cmd/numir-setup/platform.h"

namespace numir::setup {

namespace {

bool IsReadme(std::string_view name) {
  if (name.size() != 10) return false;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "readme.txt";
}

}  // namespace

PayloadTable payloadFrom(const std::vector<PayloadItem>& items) {
  PayloadTable table;
  for (const auto& it : items) {
    if (it.name.empty() || IsReadme(it.name) || !it.bytes) continue;
    if (it.name.find_first_of("\\/:") != std::string::npos) continue;  // never outside the folder
    if (static_cast<int64_t>(it.bytes->size()) != it.size) continue;
    if (base::HexEncode(std::span<const uint8_t>(base::Sha256(std::string_view(*it.bytes)))) != it.sha256) continue;
    table[it.name] = *it.bytes;
  }
  return table;
}

std::vector<PayloadItem> parseManifest(std::string_view text) {
  std::vector<PayloadItem> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    PayloadItem item;
    if (t2 == std::string_view::npos) {
      out.push_back(item);  // keeps the resource numbering in step
      continue;
    }
    item.name = std::string(line.substr(0, t1));
    auto size = base::Atoi(line.substr(t1 + 1, t2 - t1 - 1));
    item.size = size ? *size : -1;
    item.sha256 = std::string(line.substr(t2 + 1));
    out.push_back(std::move(item));
  }
  return out;
}

const PayloadTable& payloadFiles() {
  static const PayloadTable table = payloadFrom(EmbeddedPayload());
  return table;
}

std::pair<bool, std::string> PayloadComplete(const PayloadTable& table) {
  std::vector<std::string> missing;
  for (auto name : kRequired) {
    if (!table.contains(std::string(name))) missing.emplace_back(name);
  }
  if (missing.empty()) return {true, ""};
  std::sort(missing.begin(), missing.end());
  std::string msg = "в этой сборке нет: ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) msg += ", ";
    msg += missing[i];
  }
  return {false, msg};
}

layout layoutFor(std::string_view dir, std::string_view start_dir) {
  using windowsdll::JoinPath;
  layout l;
  l.dir = std::string(dir);
  l.service = JoinPath(dir, "numir-windows-service.exe");
  l.app = JoinPath(dir, "numir-app.exe");
  l.icon = JoinPath(dir, "numir.ico");
  l.uninst = JoinPath(dir, "numir-uninstall.exe");
  l.startDir = std::string(start_dir);
  l.shortcut = start_dir.empty() ? std::string() : JoinPath(start_dir, "NUMIR.lnk");
  return l;
}

layout layoutFor(Host& host, std::string_view dir) { return layoutFor(dir, host.CommonPrograms()); }

std::string DefaultDir(Host& host) {
  std::string pf = host.ProgramFiles();
  return windowsdll::JoinPath(pf.empty() ? "C:\\Program Files" : pf, "NUMIR");
}

std::string dataDir(Host& host) {
  std::string pd = host.ProgramData();
  return windowsdll::JoinPath(pd.empty() ? "C:\\ProgramData" : pd, "NUMIR");
}

}  // namespace numir::setup
