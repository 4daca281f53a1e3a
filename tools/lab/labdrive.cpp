// labdrive STATE BUNDLE: the lab's client. It drives the portable boundary the way the
// service's ports will (enrol, sync, the Windows ladder, StartNamed on a kernel TUN,
// StartOuterJSON, ApplyJSON, StatusJSON, Stop), one command line on stdin at a time, one
// answer line on stdout each. Test-only; never shipped.
//   sync                 enrol (once) and sync; "sync ok enrol N ms, sync M ms"
//   ladder               "ladder K", then "rung I ID CARRIER" per profile of the ladder
//   up ID IFNAME [FILE]  raise the rung whose transport id is ID on the TUN IFNAME; FILE, when
//                        given, holds the carrier record to raise instead of the profile's
//                        (its tunnel peer is then pointed at the carrier)
//   status               "status rx N tx M handshake T"
//   down                 stop the carrier and the engine; checks that the rung left no
//                        thread or descriptor behind
//   quit
// LAB_UP_HOOK runs (through the shell, with the TUN's name as $1) once the TUN exists: the
// lab's script sets the tunnel's address and routes there, as the route layer will later.
// LAB_PROBE (host:port) is a TCP server beyond the tunnel whose first answer byte is timed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "cmd/numir-windows-service/carriers.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "mobile/mobile.h"
#include "mobile/tunnel.h"

using namespace numir;

namespace labdrive {

class StderrLog : public mobile::Logger {
 public:
  void Log(const std::string& line) override { std::fprintf(stderr, "labdrive: %s\n", line.c_str()); }
};

int64_t Count(const char* dir) {
  std::error_code ec;
  int64_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    n++;
  }
  return n;
}

base::MonoTime Now() { return base::SystemClock().Monotonic(); }
int64_t Ms(base::MonoTime from) { return (Now() - from).Milliseconds(); }

// One line with no newline inside it.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

void Answer(const std::string& line) {
  std::cout << OneLine(line) << std::endl;
}

// The time to the first answer byte of a request through the tunnel, or the reason there was none.
base::Result<int64_t> FirstByte(const std::string& probe, base::MonoTime from) {
  auto timed = base::WithTimeout(base::Background(), 5 * base::Second);
  auto conn = base::Dial(timed.ctx, "tcp", probe);
  timed.cancel();
  if (!conn) return base::Fail(conn.error());
  conn->SetReadDeadline(base::SystemClock().Now().Add(5 * base::Second));
  NUMIR_TRY_STATUS(conn->Write(std::string_view("HEAD / HTTP/1.0\r\n\r\n")));
  uint8_t b[1];
  NUMIR_TRY(size_t n, conn->Read(b));
  if (n == 0) return base::Fail(base::NewError("the server closed without answering"));
  (void)conn->Close();  // a probe connection; its close error changes nothing
  return Ms(from);
}

class Driver {
 public:
  Driver(std::string state, std::shared_ptr<mobile::Logger> log) : state_(std::move(state)), log_(std::move(log)) {}

  std::string Sync() {
    if (!client_) client_ = mobile::NewClient(state_, log_);
    const auto t0 = Now();
    std::string enrol = "held";
    if (!client_->Registered()) {
      if (auto st = client_->Enrol("lab client", "windows"); !st) return "sync failed: enrol: " + st.error().message();
      enrol = base::Sprintf("%d ms", Ms(t0));
    }
    const auto t1 = Now();
    if (auto st = client_->Sync(); !st) return "sync failed: " + st.error().message();
    return base::Sprintf("sync ok enrol %s, sync %d ms", enrol, Ms(t1));
  }

  void Ladder() {
    if (!client_) client_ = mobile::NewClient(state_, log_);
    auto l = client_->WindowsLadderJSON();
    if (!l.error.empty()) return Answer("ladder failed: " + l.error);
    Answer(base::Sprintf("ladder %d", int64_t(l.profiles.size())));
    for (size_t i = 0; i < l.profiles.size(); i++) {
      auto p = base::json::Parse(l.profiles[i]);
      if (!p) {
        Answer(base::Sprintf("rung %d ? ?", int64_t(i)));
        continue;
      }
      const auto* carrier = p->Find("carrier");
      Answer(base::Sprintf("rung %d %s %s", int64_t(i), p->Find("transportId")->text(),
                           carrier ? carrier->text() : std::string("udp")));
    }
  }

  std::string Up(const std::string& id, const std::string& ifname, const std::string& outer_file) {
    if (tunnel_) return "up failed: a rung is already up";
    fds_ = Count("/proc/self/fd");
    tasks_ = Count("/proc/self/task");
    const auto t0 = Now();
    std::string steps;
    auto step = [&](const char* name, base::MonoTime from) { steps += base::Sprintf(" %s=%d", name, Ms(from)); };

    // The profile, as the service takes it: the ladder of the stored document.
    if (!client_) client_ = mobile::NewClient(state_, log_);
    auto l = client_->WindowsLadderJSON();
    if (!l.error.empty()) return "up failed: ladder: " + l.error;
    std::optional<base::json::Value> profile;
    std::string profile_text;
    for (const auto& text : l.profiles) {
      auto p = base::json::Parse(text);
      if (p && p->Find("transportId") && p->Find("transportId")->text() == id) {
        profile = *p;
        profile_text = text;
      }
    }
    if (!profile) return "up failed: the ladder has no rung " + id;
    std::string tunnel_json(profile->Find("tunnel")->SourceIn(profile_text));
    std::string outer_json;
    if (const auto* o = profile->Find("outer")) outer_json = std::string(o->SourceIn(profile_text));
    if (!outer_file.empty()) {
      auto text = base::ReadFile(outer_file);
      if (!text) return "up failed: " + text.error().message();
      outer_json = *text;
      // The rung's own endpoint gives way to the carrier's.
      auto at = tunnel_json.find(R"("endpoint":")");
      if (at == std::string::npos) return "up failed: the profile's tunnel names no endpoint";
      auto end = tunnel_json.find('"', at + 12);
      tunnel_json.replace(at + 12, end - (at + 12), "outer.carrier.invalid:0");
    }
    step("profile", t0);

    auto t = Now();
    tunnel_ = mobile::NewTunnel(ifname, log_);
    if (auto st = tunnel_->StartNamed(ifname, profile->Find("mtu")->Int64().value_or(1380)); !st) {
      return fail("start: " + st.error().message());
    }
    step("start", t);
    if (const char* hook = std::getenv("LAB_UP_HOOK"); hook && *hook) {
      t = Now();
      std::string cmd = std::string(hook) + " " + ifname;
      if (int rc = std::system(cmd.c_str()); rc != 0) return fail(base::Sprintf("routes: the hook exited %d", rc));
      step("routes", t);
    }
    if (!outer_json.empty()) {
      t = Now();
      if (auto st = tunnel_->StartOuterJSON(outer_json); !st) return fail("carrier: " + st.error().message());
      step("carrier", t);
    }
    t = Now();
    if (auto st = tunnel_->ApplyJSON(tunnel_json); !st) return fail("apply: " + st.error().message());
    step("apply", t);

    // The first handshake, or the carrier's or the engine's reason for none.
    t = Now();
    int64_t connected = -1;
    std::string why;
    while (Ms(t) < 10000) {
      auto s = base::json::Parse(tunnel_->StatusJSON());
      if (s && s->Find("lastHandshakeUnixMs") && s->Find("lastHandshakeUnixMs")->Int64().value_or(0) > 0) {
        connected = Ms(t0);
        break;
      }
      if (!outer_json.empty()) {
        if (why = tunnel_->OuterDoomed(); !why.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (connected < 0) {
      if (why.empty()) why = "no handshake within 10000 ms";
      return fail("handshake: " + why);
    }
    step("handshake", t);
    int64_t first = -1;
    if (const char* probe = std::getenv("LAB_PROBE"); probe && *probe) {
      t = Now();
      auto fb = FirstByte(probe, t0);
      if (!fb) return fail("first byte: " + fb.error().message());
      first = *fb;
      step("firstbyte", t);
    }
    return base::Sprintf("up ok connected %d first %d steps%s", connected, first, steps);
  }

  std::string Status() {
    if (!tunnel_) return "status failed: no rung is up";
    auto s = base::json::Parse(tunnel_->StatusJSON());
    if (!s) return "status failed: " + s.error().message();
    auto num = [&](const char* k) { return s->Find(k) ? s->Find(k)->Int64().value_or(0) : int64_t(0); };
    return base::Sprintf("status rx %d tx %d handshake %d", num("rxBytes"), num("txBytes"), num("lastHandshakeUnixMs"));
  }

  std::string Down() {
    if (!tunnel_) return "down ok";
    tunnel_->StopOuter();
    auto st = tunnel_->Stop();
    tunnel_.reset();
    if (!st) return "down failed: " + st.error().message();
    // Threads may take a moment to be reaped after they are joined.
    int64_t fds = 0, tasks = 0;
    for (int i = 0; i < 100; i++) {
      fds = Count("/proc/self/fd");
      tasks = Count("/proc/self/task");
      if (fds <= fds_ && tasks <= tasks_) return "down ok";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return base::Sprintf("down failed: %d descriptors and %d threads before the rung, %d and %d after", fds_, tasks_,
                         fds, tasks);
  }

 private:
  std::string fail(const std::string& why) {
    std::string down = Down();
    return "up failed: " + why + (down == "down ok" ? "" : " (" + down + ")");
  }

  std::string state_;
  std::shared_ptr<mobile::Logger> log_;
  std::unique_ptr<mobile::Client> client_;
  std::unique_ptr<mobile::Tunnel> tunnel_;
  int64_t fds_ = 0, tasks_ = 0;
};

}  // namespace labdrive

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: labdrive STATE BUNDLE\n");
    return 2;
  }
  // The lab's doors and trust stores come from the rig's bootstrap bundle.
  setenv("NUMIR_BOOTSTRAP", argv[2], 1);
  if (auto st = service::RegisterCarriers(); !st) {
    std::fprintf(stderr, "labdrive: the proxy carriers are not registered: %s\n", st.error().message().c_str());
  }
  labdrive::Driver d(argv[1], std::make_shared<labdrive::StderrLog>());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> w;
    for (size_t at = 0; at < line.size();) {
      size_t sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      if (sp > at) w.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    if (w.empty()) continue;
    if (w[0] == "sync") {
      labdrive::Answer(d.Sync());
    } else if (w[0] == "ladder") {
      d.Ladder();
    } else if (w[0] == "up" && w.size() >= 3) {
      labdrive::Answer(d.Up(w[1], w[2], w.size() > 3 ? w[3] : ""));
    } else if (w[0] == "status") {
      labdrive::Answer(d.Status());
    } else if (w[0] == "down") {
      labdrive::Answer(d.Down());
    } else if (w[0] == "quit") {
      labdrive::Answer(d.Down());
      return 0;
    } else {
      labdrive::Answer("error: unknown command " + w[0]);
    }
  }
  labdrive::Answer(d.Down());
  return 0;
}
