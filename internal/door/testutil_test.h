// Doors, sets and a fleet trust store for tests, signed with fixed in-process keys.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/door/door.h"

namespace numir::door::testutil {

inline base::Time T(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time{};
}

inline std::string Pin(std::string_view label) {
  base::Sha256Digest d = base::Sha256(label);
  return "sha256/" + base::Base64Std.Encode(std::span<const uint8_t>(d));
}

inline Door MakeDoor(std::string id, std::vector<Role> roles, std::string addr, int64_t port = 443,
                     std::string family = "v4") {
  Door d;
  d.ID = std::move(id);
  d.Roles = std::move(roles);
  d.Family = std::move(family);
  d.Addr = std::move(addr);
  d.Port = port;
  d.Proto = "tcp";
  d.TLSPin = Pin(d.ID);
  d.NotBefore = T("2026-01-01T00:00:00Z");
  d.NotAfter = T("2027-01-01T00:00:00Z");
  return d;
}

inline lineage::Lineage FleetLine(uint64_t epoch = 1, std::string instance = "inst-1") {
  return lineage::Lineage{"c1", epoch, std::move(instance), "fleet:eu"};
}

inline Set MakeSet(std::vector<Door> doors, uint64_t revision = 1, lineage::Lineage line = FleetLine()) {
  Set s;
  s.SchemaVersion = 1;
  s.Kind = std::string(kSetKind);
  s.ClusterID = line.ClusterID;
  s.Lineage = std::move(line);
  s.Revision = revision;
  s.IssuedAt = T("2026-03-01T00:00:00Z");
  s.ExpiresAt = T("2026-03-02T00:00:00Z");
  s.Doors = std::move(doors);
  return s;
}

inline signing::Signer KeyNamed(const std::string& id) {
  base::Sha256Digest seed = base::Sha256("numir door test key " + id);
  auto s = signing::Signer::New(id, base::ByteView(seed.data(), seed.size()));
  EXPECT_TRUE(s);
  return *s;
}

// A fleet store holding "f-active" (active) and "f-next" (next).
inline signing::TrustStore FleetStore() {
  signing::TrustStore ts;
  ts.SchemaVersion = 1;
  ts.Kind = std::string(signing::kTrustStoreKind);
  ts.Version = 1;
  ts.UpdatedAt = T("2026-01-01T00:00:00Z");
  ts.Keys = {KeyNamed("f-active").PublicEntry(signing::StatusActive, ""),
             KeyNamed("f-next").PublicEntry(signing::StatusNext, "")};
  return ts;
}

inline Set Signed(Set s, const std::string& key = "f-active", base::Time at = T("2026-03-01T00:00:00Z")) {
  auto ok = s.Sign(KeyNamed(key), at);
  EXPECT_TRUE(ok) << ok.error().message();
  return s;
}

}  // namespace numir::door::testutil
