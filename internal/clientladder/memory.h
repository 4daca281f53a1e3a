// Per-candidate failure memory: consecutive failures and hold-back times, the order of
// candidates it gives, and the deterministic jitter and back-off schedules around it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace numir::clientladder {

struct Candidate {
  std::string NodeID;
  std::string TransportID;
  std::string Endpoint;
  // NodeID/TransportID@Endpoint; candidates with one key are one candidate.
  std::string Key() const { return NodeID + "/" + TransportID + "@" + Endpoint; }
};

// A number in [0, 1) from SHA-256 over a domain label, the label and the low 32 bits of n.
double Unit(std::string_view label, int64_t n);
// base + floor(0.25 * base * unit): in [base, 1.25 base).
int64_t AddJitter(int64_t base, double unit);
// Retry delay of attempt n and the dormant back-off after a whole ladder failed (ms).
int64_t DelayMs(int64_t attempt, std::string_view label);
int64_t DormantMs(int64_t attempt, std::string_view label);

// Times are Unix milliseconds given by the caller; the memory never reads a clock.
class Memory {
 public:
  explicit Memory(std::string salt) : salt_(std::move(salt)) {}

  // One more consecutive failure; returns the new held-until time.
  int64_t Fail(const Candidate& c, int64_t now, std::string reason);
  void Succeed(const Candidate& c);
  // (held-until, true) while held at now, else (0, false).
  std::pair<int64_t, bool> HeldUntil(const Candidate& c, int64_t now);
  int64_t Consecutive(const Candidate& c);
  void Forget();
  // (index, held): the first free candidate, else the one held for the shortest time.
  std::pair<int64_t, bool> Choose(const std::vector<Candidate>& cs, int64_t now);
  // Free candidates in list order, then held ones by held-until time (stable).
  std::vector<int64_t> Order(const std::vector<Candidate>& cs, int64_t now);
  // The cool-down after the n-th consecutive failure of a key.
  int64_t CooldownMs(const std::string& key, int64_t n) const;

 private:
  struct Record {
    int64_t failures = 0;
    int64_t held_until = 0;
    std::string reason;
  };
  bool HeldLocked(const std::string& key, int64_t now, int64_t* until) const;

  std::mutex mu_;
  const std::string salt_;
  std::map<std::string, Record> records_;
};

}  // namespace numir::clientladder
