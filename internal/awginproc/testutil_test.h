// Helpers shared by the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "internal/awginproc/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace numir::awginproc::testutil {

// Collects an engine's log lines.
class Lines {
 public:
  LogFn Sink() {
    return [this](const std::string& s) {
      std::lock_guard g(mu_);
      lines_.push_back(s);
    };
  }
  std::vector<std::string> All() {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Lines that match the pattern.
  std::vector<std::string> Matching(const std::string& re) {
    std::regex r(re);
    std::vector<std::string> out;
    for (const auto& l : All())
      if (std::regex_search(l, r)) out.push_back(l);
    return out;
  }
  void Clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Replaces every "+<number>ms" by "+Xms" so lines with timings compare exactly otherwise.
inline std::string Untimed(const std::string& s) {
  return std::regex_replace(s, std::regex(R"(\+-?[0-9]+\.[0-9]ms)"), "+Xms");
}

struct KeyPair {
  std::string priv, pub;
};
inline KeyPair NewKeys() {
  auto k = base::X25519GenerateKey();
  return {base::Base64Std.Encode(k.private_key), base::Base64Std.Encode(k.public_key)};
}

// A minimal IPv4/UDP packet (checksums zero) from src:sport to dst:dport.
inline std::vector<uint8_t> Udp4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t sport,
                                 uint16_t dport, std::vector<uint8_t> payload) {
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size();
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  size_t ulen = 8 + payload.size();
  p[24] = uint8_t(ulen >> 8);
  p[25] = uint8_t(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// ---- DNS messages ----

inline void Push16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(uint8_t(v >> 8));
  m.push_back(uint8_t(v));
}
inline void Push32(std::vector<uint8_t>& m, uint32_t v) {
  Push16(m, uint16_t(v >> 16));
  Push16(m, uint16_t(v));
}
inline void PushName(std::vector<uint8_t>& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(uint8_t(dot - start));
    m.insert(m.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  m.push_back(0);
}
inline std::vector<uint8_t> Query(uint16_t id, const std::string& name, uint16_t type = 1) {
  std::vector<uint8_t> m;
  Push16(m, id);
  Push16(m, 0x0100);
  Push16(m, 1);
  Push16(m, 0);
  Push16(m, 0);
  Push16(m, 0);
  PushName(m, name);
  Push16(m, type);
  Push16(m, 1);
  return m;
}

struct RR {
  uint16_t type;
  uint32_t ttl;
  std::vector<uint8_t> data;
};
// A response to the question of the given name with answer, authority and additional records
// (owner names as pointers to the question).
inline std::vector<uint8_t> Answer(uint16_t id, const std::string& name, const std::vector<RR>& an,
                                   const std::vector<RR>& ns = {}, const std::vector<RR>& ar = {},
                                   uint16_t type = 1) {
  std::vector<uint8_t> m;
  Push16(m, id);
  Push16(m, 0x8180);
  Push16(m, 1);
  Push16(m, uint16_t(an.size()));
  Push16(m, uint16_t(ns.size()));
  Push16(m, uint16_t(ar.size()));
  PushName(m, name);
  Push16(m, type);
  Push16(m, 1);
  for (const auto* sec : {&an, &ns, &ar}) {
    for (const auto& r : *sec) {
      Push16(m, 0xC00C);
      Push16(m, r.type);
      Push16(m, r.type == 41 ? 1232 : 1);
      Push32(m, r.ttl);
      Push16(m, uint16_t(r.data.size()));
      m.insert(m.end(), r.data.begin(), r.data.end());
    }
  }
  return m;
}
// SOA data: two names, then extra bytes (20 for a well-formed record) ending in MINIMUM.
inline std::vector<uint8_t> SoaData(uint32_t minimum, size_t tail = 20) {
  std::vector<uint8_t> d;
  PushName(d, "ns.example");
  PushName(d, "admin.example");
  for (size_t i = 0; i + 4 < tail; i++) d.push_back(uint8_t(i));
  for (int i = 3; i >= 0 && tail >= 4; i--) d.push_back(uint8_t(minimum >> (8 * i)));
  return d;
}
inline uint32_t Get32(const std::vector<uint8_t>& m, size_t at) {
  return uint32_t(m[at]) << 24 | uint32_t(m[at + 1]) << 16 | uint32_t(m[at + 2]) << 8 | m[at + 3];
}

// An IPv6/UDP packet from src:sport to dst:dport with the payload.
inline std::vector<uint8_t> Udp6(const std::array<uint8_t, 16>& src, const std::array<uint8_t, 16>& dst,
                                 uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(48 + payload.size());
  p[0] = 0x60;
  size_t plen = 8 + payload.size();
  p[4] = uint8_t(plen >> 8);
  p[5] = uint8_t(plen);
  p[6] = 17;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p[40] = uint8_t(sport >> 8);
  p[41] = uint8_t(sport);
  p[42] = uint8_t(dport >> 8);
  p[43] = uint8_t(dport);
  p[44] = uint8_t(plen >> 8);
  p[45] = uint8_t(plen);
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  return p;
}

}  // namespace numir::awginproc::testutil
