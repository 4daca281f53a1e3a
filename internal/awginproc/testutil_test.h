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

}  // namespace numir::awginproc::testutil
