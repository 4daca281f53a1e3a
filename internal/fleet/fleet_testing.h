// Test-only: the independently signed fleet fixtures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json_codec.h"
#include "internal/base/testing.h"
#include "internal/signing/signing.h"

namespace numir::fleet {

struct Fixture {
  std::string name, json, canonical, signing_bytes, digest, body_digest;

  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("name", &Fixture::name),           Field("json", &Fixture::json),
                      Field("canonical", &Fixture::canonical), Field("signingBytes", &Fixture::signing_bytes),
                      Field("digest", &Fixture::digest),       Field("bodyDigest", &Fixture::body_digest)};
  }
};

struct TransitionFixture {
  std::string json, signing_bytes, digest;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("json", &TransitionFixture::json), Field("signingBytes", &TransitionFixture::signing_bytes),
                      Field("digest", &TransitionFixture::digest)};
  }
};

struct FixtureFile {
  std::vector<Fixture> documents;
  TransitionFixture transition;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("documents", &FixtureFile::documents), Field("transition", &FixtureFile::transition)};
  }
};

inline FixtureFile ReadFixtures() {
  auto file = base::json::Decode<FixtureFile>(base::testing::ReadTestdata("documents.json"));
  EXPECT_TRUE(file.has_value());
  return file ? *file : FixtureFile{};
}

inline std::vector<Fixture> Fixtures() { return ReadFixtures().documents; }

inline const Fixture& FixtureNamed(std::string_view name) {
  static const std::vector<Fixture> all = Fixtures();
  for (const Fixture& f : all) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no fixture " << name;
  static const Fixture none;
  return none;
}

inline signing::TrustStore FixtureStore() {
  auto store = signing::ParseTrustStore(base::testing::ReadTestdata("store.json"));
  EXPECT_TRUE(store.has_value());
  return store ? *store : signing::TrustStore{};
}

}  // namespace numir::fleet
