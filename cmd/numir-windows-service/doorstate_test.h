// A core state directory that knows one door on loopback where nothing listens, so the
// control port has a bootstrap endpoint and every walk to the doors fails at once.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/base/os.h"
#include "internal/base/time.h"
#include "internal/door/door.h"
#include "mobile/testutil_test.h"

namespace numir::service::doorstate_test {

inline void SeedDoorState(const std::string& state_dir, int64_t port = 9) {
  ASSERT_TRUE(base::MkdirAll(state_dir, 0700));
  const base::Time now = base::SystemClock().Now();
  door::Door d;
  d.ID = "door-dark";
  d.Roles = {"issuer", "enrolment", "fleet"};
  d.Family = "v4";
  d.Addr = "127.0.0.1";
  d.Port = port;
  d.Proto = "tcp";
  d.TLSPin = std::string(64, 'a');
  d.NotBefore = now.Add(-base::Hour);
  d.NotAfter = now.Add(24 * base::Hour);
  door::State st = door::State::New();
  door::Set set;
  set.IssuedAt = now.Add(-base::Hour);
  set.ExpiresAt = now.Add(24 * base::Hour);
  set.Doors = {d};
  st.Set = set;
  ASSERT_TRUE(door::Store{state_dir}.Save(st));
}

// An identity the core accepts as registered (the portable client's own test record).
inline void SeedIdentity(const std::string& state_dir) { mobile::testutil::WriteIdentity(state_dir); }

}  // namespace numir::service::doorstate_test
