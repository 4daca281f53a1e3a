// The firewall as plain data: layers, condition fields, conditions, rules, the finalised set,
// its canonical text and digest, and the keys filters are installed under.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/windowswfp/guid.h"

namespace numir::windowswfp {

struct Direction {
  uint8_t v = 0;
  std::string String() const;  // "out", "in"; any other value "out"
  constexpr bool operator==(const Direction&) const = default;
};
inline constexpr Direction kOut{0};
inline constexpr Direction kIn{1};

struct LayerInfo {
  std::string Name;
  GUID Key;
  bool V6 = false;
  Direction Dir = kOut;
  bool BootTime = false;
  std::string Why;
};

struct Layer {
  uint8_t v = 0;
  // The table's row; the zero row outside 0 to 7.
  const LayerInfo& Info() const;
  const std::string& String() const { return Info().Name; }
  bool V6() const { return Info().V6; }
  Direction Dir() const { return Info().Dir; }
  bool Known() const { return v < 8; }
  constexpr auto operator<=>(const Layer&) const = default;
};
inline constexpr Layer kAleAuthConnectV4{0};
inline constexpr Layer kAleAuthConnectV6{1};
inline constexpr Layer kAleAuthRecvAcceptV4{2};
inline constexpr Layer kAleAuthRecvAcceptV6{3};
inline constexpr Layer kOutboundTransportV4{4};
inline constexpr Layer kOutboundTransportV6{5};
inline constexpr Layer kInboundTransportV4{6};
inline constexpr Layer kInboundTransportV6{7};
inline constexpr Layer aleLayers[4] = {kAleAuthConnectV4, kAleAuthConnectV6, kAleAuthRecvAcceptV4,
                                       kAleAuthRecvAcceptV6};

struct Field {
  uint8_t v = 0;
  // The field's text, empty outside 0 to 8.
  std::string String() const;
  // The platform's condition key; zero outside 0 to 8.
  GUID Key() const;
  constexpr bool operator==(const Field&) const = default;
};
inline constexpr Field kRemoteAddress{0};
inline constexpr Field kLocalAddress{1};
inline constexpr Field kProtocol{2};
inline constexpr Field kRemotePort{3};
inline constexpr Field kLocalPort{4};
inline constexpr Field kLocalInterface{5};
inline constexpr Field kICMPType{6};
inline constexpr Field kFlags{7};
inline constexpr Field kAppID{8};

struct Match {
  uint8_t v = 0;
  std::string String() const;  // "eq", "flags-all-set"; any other value "eq"
  constexpr bool operator==(const Match&) const = default;
};
inline constexpr Match kEq{0};
inline constexpr Match kFlagsAllSet{1};

struct Action {
  uint8_t v = 0;
  std::string String() const;  // "block", "permit"; any other value "block"
  constexpr bool operator==(const Action&) const = default;
};
inline constexpr Action kBlock{0};
inline constexpr Action kPermit{1};

// The platform's is-loopback condition flag.
inline constexpr uint32_t kFlagIsLoopback = 0x1;

struct Cond {
  windowswfp::Field Field;
  windowswfp::Match Match;
  uint64_t Num = 0;
  base::IPPrefix Prefix;
  std::vector<uint8_t> Blob;

  std::string String() const;
  bool operator==(const Cond&) const = default;
};

// An immutable condition list that several rules may share (a node permit on two layers).
class Conds {
 public:
  Conds() = default;
  Conds(std::initializer_list<Cond> c) : p_(std::make_shared<const std::vector<Cond>>(c)) {}
  explicit Conds(std::vector<Cond> c)
      : p_(std::make_shared<const std::vector<Cond>>(std::move(c))) {}

  const std::vector<Cond>& list() const { return p_ ? *p_ : empty_list(); }
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Cond& operator[](size_t i) const { return list()[i]; }
  // The same list object, not merely equal contents.
  bool SharesWith(const Conds& o) const { return p_ != nullptr && p_ == o.p_; }
  bool operator==(const Conds& o) const { return list() == o.list(); }

 private:
  static const std::vector<Cond>& empty_list();
  std::shared_ptr<const std::vector<Cond>> p_;
};

struct Rule {
  std::string ID;
  std::string Reason;
  windowswfp::Layer Layer;
  windowswfp::Action Action;
  uint64_t Weight = 0;
  windowswfp::Conds Conds;

  // DeriveGUID("filter:" + ID).
  GUID FilterKey() const;
  // "NUMIR <reason> <action> [<id>]".
  std::string DisplayName() const;
  // "<layer> <action> <reason> w=<weight> {<conds AND-joined>} #<id>".
  std::string String() const;
  base::Status Validate() const;
};

struct SetMeta {
  std::string State;
  bool Persistent = false;
  bool Scoped = false;
  std::string PolicySource;
  std::string PolicyRevision;
  std::string PolicyMode;
  int64_t DirectPrefixes = 0;
  uint64_t TunnelLUID = 0;
  int64_t NodeEndpoints = 0;
  int64_t BootstrapCount = 0;
  bool AllowLAN = false;

  bool operator==(const SetMeta&) const = default;
};

struct Set {
  SetMeta Meta;
  std::vector<Rule> Rules;

  // Each rule's text and a line feed, in set order.
  std::string String() const;
  // SHA-256 of String(), 64 lower-case hexadecimal digits.
  std::string Digest() const;
  std::vector<GUID> Keys() const;
  // Not scoped, and each ALE layer holds an unconditional block-all block.
  bool Protects() const;
  // The rules that are not block-all, with Scoped set; not finalised again.
  Set WithoutDefaultDeny() const;
};

using FilterKeyFunc = std::function<GUID(const Rule&)>;

// Sorts (layer, weight descending, ID), validates, drops repeated IDs and refuses two rules
// with one filter key. The key function is replaceable so that tests can reach a collision.
base::Result<Set> finalise(std::vector<Rule> rules, SetMeta meta);
base::Result<Set> finaliseWithKeys(std::vector<Rule> rules, SetMeta meta, const FilterKeyFunc& key);

// The display form of a digest: its first 12 characters.
std::string shortDigest(std::string_view digest);

}  // namespace numir::windowswfp
