// What a finished door-check sweep writes into the status book: spends against the hourly
// allowance, each door's verdict and failure state, and the network's sweep marks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/pathplan/memory.h"
#include "internal/serverstatus/book.h"
#include "mobile/board.h"
#include "mobile/servers.h"

namespace numir::mobile {

inline constexpr int64_t kSweepMarkSpacingMs = 60000;

struct bookInputs {
  std::string dir;
  std::shared_ptr<serversDirState> state;
  std::function<base::Time()> wall;
  std::function<void(std::string_view)> log;  // may be empty
  std::shared_ptr<pathplan::Memory> plan;     // the held plan memory; may be absent
};

// Whether a door's results spend one check of the hourly allowance.
bool spendsCheck(const doorResult& r);

// The spends only (a superseded sweep); the file is not written when there are none.
void recordSpends(const bookInputs& in, const serversBoard& b, const std::map<std::string, doorResult>& results);
void recordSweep(const bookInputs& in, const serversBoard& b, std::string_view reason,
                 const std::map<std::string, doorResult>& results, bool known_good, bool cut, base::Time t0);
void recordDoor(serverstatus::Door& rec, std::string_view verdict, const std::string& confirm_key, int64_t now,
                const doorResult& r);

}  // namespace numir::mobile
