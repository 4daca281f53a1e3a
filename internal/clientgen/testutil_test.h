// Shared helpers of the clientgen tests.
#pragma once

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/base/time.h"
#include "internal/clientgen/clientgen.h"
#include "internal/lineage/lineage.h"
#include "internal/signing/signing.h"

namespace numir::clientgen {

inline base::Time Ts(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time{};
}

inline signing::TrustStore MustStore() {
  auto ts = signing::ParseTrustStore(base::testing::ReadTestdata("store.json"));
  EXPECT_TRUE(ts) << ts.error().message();
  return ts ? *ts : signing::TrustStore{};
}

// The fixture generator's key for a name.
inline signing::Signer FixtureSigner(const std::string& key_id) {
  base::Sha256Digest seed = base::Sha256("numir fixture key " + key_id);
  auto s = signing::Signer::New(key_id, base::ByteView(seed.data(), seed.size()));
  EXPECT_TRUE(s);
  return *s;
}

// The transition check the configuration sync runs: kind, schema, a 64-byte signature
// that one usable key of the store made over the signing bytes.
inline lineage::Verifier TransitionChecker(const signing::TrustStore* store, base::Time at) {
  return [store, at](const lineage::Transition& t) -> base::Status {
    if (t.Kind != lineage::kTransitionKind || t.SchemaVersion != 1) {
      return base::Fail(base::Errorf("lineage transition has kind=%q schemaVersion=%d", t.Kind, t.SchemaVersion));
    }
    size_t n = t.Signature ? t.Signature->size() : 0;
    if (n != 64) {
      return base::Fail(base::Errorf("lineage transition %d -> %d carries a %d-byte signature", t.FromEpoch,
                                     t.ToEpoch, n));
    }
    NUMIR_TRY(std::string bytes, t.SigningBytes());
    if (auto st = signing::VerifyAny(store, bytes, base::AsText(*t.Signature), at); !st) {
      return base::Fail(base::Errorf("the lineage transition %d -> %d is not signed by any key this device trusts: %w",
                                     t.FromEpoch, t.ToEpoch, st.error()));
    }
    return base::Ok();
  };
}

}  // namespace numir::clientgen
