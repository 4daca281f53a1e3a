// For host tests: a network namespace made by the test, with a TUN "tunnel" (numir0) and a
// veth "physical" path (eth0, its peer eth1 as the router at 192.168.50.1) holding the
// default route. Tests skip with the reason when the machine cannot make one.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "internal/iphelper/iphelper.h"

namespace numir::iphelper::testing {

// Runs a shell command; its standard output, and whether it exited 0.
inline std::pair<std::string, bool> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {"", false};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  return {out, rc == 0};
}

class Netns {
 public:
  Netns() : name_("numir-rt-" + std::to_string(::getpid())) {}
  ~Netns() {
    api_.reset();
    if (made_) Sh("ip netns del " + name_);
  }

  // Empty on success, else why the machine cannot run the test.
  std::string Make() {
    if (::geteuid() != 0) return "needs root to make a network namespace";
    Sh("ip netns del " + name_);
    auto [out, ok] = Sh("ip netns add " + name_);
    if (!ok) return "ip netns add failed: " + out;
    made_ = true;
    const char* steps[] = {
        "ip link set lo up",
        "ip tuntap add dev numir0 mode tun",
        "ip link set numir0 up",
        "ip link add eth0 type veth peer name eth1",
        "ip link set eth0 up",
        "ip link set eth1 up",
        "ip addr add 192.168.50.2/24 dev eth0",
        "ip addr add 192.168.50.1/24 dev eth1",
        "ip route add default via 192.168.50.1 dev eth0",
    };
    for (const char* s : steps) {
      auto [o, k] = Sh(Exec(s));
      if (!k) return std::string(s) + " failed: " + o;
    }
    auto api = OpenNamespace(name_);
    if (!api) return "cannot open the namespace: " + api.error().message();
    api_ = std::move(*api);
    return "";
  }

  std::string Exec(const std::string& cmd) const { return "ip netns exec " + name_ + " " + cmd; }
  std::string Run(const std::string& cmd) const { return Sh(Exec(cmd)).first; }
  Api& api() { return *api_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
  std::unique_ptr<Api> api_;
};

}  // namespace numir::iphelper::testing
