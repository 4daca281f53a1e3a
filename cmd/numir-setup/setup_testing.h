// A machine with the product installed (or not) for the engine's tests, and a picture of
// what an install leaves, to tell old from new.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-setup/fake.h"
#include "cmd/numir-setup/install.h"

namespace numir::setup::testing {

inline constexpr const char* kDir = "C:\\Program Files\\NUMIR";
inline constexpr const char* kData = "C:\\ProgramData\\NUMIR";

inline PayloadTable Payload(const std::string& tag) {
  return {{"numir-windows-service.exe", tag + " service"},
          {"numir-app.exe", tag + " app"},
          {"numir.ico", tag + " icon"},
          {"wintun.dll", "wintun"}};
}

// A model machine, the engine's seams over it, and the calls the hook saw.
struct Rig {
  fake::World w;
  fake::FakeFs fs{w};
  fake::FakeHost host{w, fs};
  PayloadTable payload = Payload("new");
  std::vector<std::pair<std::string, std::string>> steps;  // key, error text ("" for none)
  StepHook hook = [this](std::string_view k, const base::Error& e) { steps.emplace_back(std::string(k), e.message()); };

  Rig() {
    w.PutFile(w.own_exe, "new setup");
    w.PutDir(w.windows_dir + "\\Temp");
  }
  Engine engine(const std::string& version = "2.0.8") { return Engine(fs, host, payload, version); }

  // Version 2.0.7 installed, registered and running.
  void InstallOld() {
    PayloadTable old = Payload("old");
    old["ru-direct-services.txt"] = "old list";
    for (const auto& [name, bytes] : old) w.PutFile(std::string(kDir) + "\\" + name, bytes);
    w.PutFile(std::string(kDir) + "\\numir-uninstall.exe", "old setup");
    w.PutFile(w.common_programs + "\\NUMIR.lnk", "link");
    w.registry["m\\" + detail_lower(std::string(kUninstallKey))]["displayversion"] = {false, "2.0.7", 0};
    w.registry["m\\" + detail_lower(std::string(kUninstallKey))]["installlocation"] = {false, kDir, 0};
    w.service = {true, std::string(kDir) + "\\numir-windows-service.exe", true, "old service", true};
  }

  static std::string detail_lower(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& [k, e] : steps) out.push_back(k);
    return out;
  }
};

// What an install changes and what runs, minus backups and what waits for the next restart.
struct Picture {
  std::map<std::string, std::string> files;
  std::string version;  // "-" without a record
  bool registered = false;
  bool running = false;
  std::string running_program;
  bool shortcut = false;
  friend bool operator==(const Picture&, const Picture&) = default;
};

inline Picture Snap(const fake::World& w) {
  Picture p;
  for (const auto& [path, bytes] : w.Tree(kDir)) {
    bool parked = false;
    for (const auto& r : w.reboot_deletes) parked = parked || Rig::detail_lower(r) == Rig::detail_lower(path);
    if (parked) continue;
    if (path.ends_with(std::string(kMarkerName)) && bytes.empty()) continue;  // asks for nothing
    if (path.ends_with(".old")) continue;  // a backup is not what runs
    p.files[path] = bytes;
  }
  auto v = w.Reg(Hive::kMachine, std::string(kUninstallKey), "DisplayVersion");
  p.version = v ? v->text : "-";
  p.registered = w.service.registered;
  p.running = w.service.running;
  p.running_program = w.service.running_program;
  p.shortcut = w.Has(w.common_programs + "\\NUMIR.lnk");
  return p;
}

inline std::string Show(const Picture& p) {
  std::string s = "version=" + p.version + (p.registered ? " registered" : "") + (p.running ? " running " : " ") +
                  p.running_program + (p.shortcut ? " shortcut" : "") + "\n";
  for (const auto& [f, b] : p.files) s += "  " + f + " = " + b + "\n";
  return s;
}

}  // namespace numir::setup::testing
