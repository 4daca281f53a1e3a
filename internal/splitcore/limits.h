// The client-side law: the address lists compiled into the program (the Russian registry
// for each family, the foreign allow list and the foreign deny anchors) and the tests that
// judge a prefix or a whole prefix set against them. No signed document can widen them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/splitcore/prefix.h"

namespace numir::splitcore {

// The bytes of a list compiled into the program, by its name under "limits/"
// ("limits/ru-registry-v4.txt"); none for a name that is not there.
std::optional<std::string_view> EmbeddedFile(std::string_view name);

// The four lists as loaded: registries sorted for bisection, foreign lists in file order.
struct Limits {
  Policy V4Registry;
  Policy V6Registry;
  Policy ForeignAllow;
  Policy ForeignDeny;

  // Builds the lists from their texts as the loader does.
  static Limits FromTexts(std::string_view v4, std::string_view v6, std::string_view allow,
                          std::string_view deny);

  // Whether a registry block of the prefix's family, or a foreign-allow prefix of it,
  // holds the whole prefix.
  bool Permitted(const Prefix& p) const;
  // The first deny anchor, in file order, of the prefix's family that overlaps it.
  std::optional<Prefix> Anchor(const Prefix& p) const;
  // The members split into permitted and not, both in input order.
  std::pair<Policy, Policy> Registered(const Policy& set) const;
  // "anchor", "width", "space", "unregistered", or "" when the set passes.
  std::string CheckLimits(const Policy& set) const;
};

// Loads a set of lists exactly once, however many threads ask first; later callers read
// the loaded lists without locking.
class LimitsLoader {
 public:
  using Reader = std::function<std::optional<std::string_view>(std::string_view name)>;
  explicit LimitsLoader(Reader reader) : reader_(std::move(reader)) {}
  const Limits& Get();

 private:
  Reader reader_;
  std::once_flag once_;
  Limits limits_;
};

// The compiled-in lists, loaded on first use.
const Limits& loadLimits();

bool Permitted(const Prefix& p);
std::optional<Prefix> Anchor(const Prefix& p);
std::pair<Policy, Policy> Registered(const Policy& set);
std::string CheckLimits(const Policy& set);

// A copy sorted stably by address bytes alone.
Policy sortedPrefixes(const Policy& set);
// Bisection over a sorted list of disjoint blocks: whether the last block that begins at
// or before the prefix holds it. A prefix spanning two adjacent blocks is not covered.
bool coveredBySorted(const Policy& sorted, const Prefix& p);

}  // namespace numir::splitcore
