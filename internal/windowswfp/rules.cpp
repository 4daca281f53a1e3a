/*
 * Defines the layers and condition fields rules can name, the text of a rule, the checks on it,
 * and how a list of rules becomes a Set. finalise sorts, validates, drops repeated IDs and refuses
 * key collisions. The rule text is more than output: it is stored as a filter's description,
 * compared on later runs and hashed by Digest, so changing any String method it is built from
 * alters digests and makes installed filters look stale.
 */
#include "internal/windowswfp/rules.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::windowswfp {

using base::Errorf;
using base::Fail;

// Only the value 1 is tested here and in the two below; any other value prints as the second name.
std::string Direction::String() const { return v == 1 ? "in" : "out"; }
std::string Match::String() const { return v == 1 ? "flags-all-set" : "eq"; }
std::string Action::String() const { return v == 1 ? "permit" : "block"; }

namespace {

// The documented layer keys (FWPM_LAYER_*).
const std::vector<LayerInfo>& layerTable() {
  // A Layer's value is its row number here, so the row order must agree with the layer constants.
  // It is also the first sort key in finaliseWithKeys, so moving a row changes set order and
  // digests. The flag before the text marks a boot-time layer and sends its rules to the boot
  // sublayer.
  static const std::vector<LayerInfo> t = {
      {"ALE_AUTH_CONNECT_V4", mustGUID("c38d57d1-05a7-4c33-904f-7fbceee60e82"), false, kOut, false,
       "the outbound authorisation point: one classification per connection, with the route's "
       "local interface, the remote address, the protocol, the port and the application all "
       "available in one condition set"},
      {"ALE_AUTH_CONNECT_V6", mustGUID("4a72393b-319f-44bc-84c3-ba54dcb3b6b4"), true, kOut, false,
       "IPv6 parity for ALE_AUTH_CONNECT_V4; without it a machine with a v6 underlay is protected "
       "on one family and open on the other"},
      {"ALE_AUTH_RECV_ACCEPT_V4", mustGUID("e1cd9fe7-f4b5-4273-96c0-592e487b8650"), false, kIn,
       false,
       "inbound connections and unsolicited inbound datagrams; the node's UDP replies need it "
       "when the outbound ALE flow has aged out, and DHCP offers arrive through it"},
      {"ALE_AUTH_RECV_ACCEPT_V6", mustGUID("a3b42c97-9f04-4672-b87e-cee9c483257f"), true, kIn,
       false,
       "IPv6 parity for ALE_AUTH_RECV_ACCEPT_V4; also where router advertisements and neighbour "
       "solicitations are authorised"},
      {"OUTBOUND_TRANSPORT_V4", mustGUID("09e61aea-d214-46e2-9b21-b26b0b2f28c8"), false, kOut, true,
       "BOOT GUARD ONLY: the pre-BFE window has no ALE, and this is a kernel-mode layer that "
       "accepts FWPM_FILTER_FLAG_BOOTTIME while still carrying protocol, port and address "
       "fields"},
      {"OUTBOUND_TRANSPORT_V6", mustGUID("e1735bde-013f-4655-b351-a49e15762df0"), true, kOut, true,
       "BOOT GUARD ONLY: IPv6 half of the pre-BFE window"},
      {"INBOUND_TRANSPORT_V4", mustGUID("5926dfc8-e3cf-4426-a283-dc393f5d0f9d"), false, kIn, true,
       "BOOT GUARD ONLY: the inbound half, so a DHCP offer can still arrive before BFE starts"},
      {"INBOUND_TRANSPORT_V6", mustGUID("634a869f-fc23-4b90-b0c1-bf620a36ae6f"), true, kIn, true,
       "BOOT GUARD ONLY: IPv6 inbound half of the pre-BFE window"},
  };
  return t;
}

struct FieldRow {
  const char* text;
  GUID key;
};

// The documented condition keys (FWPM_CONDITION_*); icmp-type shares local-port's.
const std::vector<FieldRow>& fieldTable() {
  // Indexed by a Field's value, so rows may not be reordered on their own. The text column goes
  // into rule texts and must stay stable as well.
  static const std::vector<FieldRow> t = {
      {"remote-address", mustGUID("b235ae9a-1d64-49b8-a44c-5ff3d9095045")},
      {"local-address", mustGUID("d9ee00de-c1ef-4617-bfe3-ffd8f5a08957")},
      {"protocol", mustGUID("3971ef2b-623e-4f9a-8cb1-6e79b806b9a7")},
      {"remote-port", mustGUID("c35a604d-d22b-4e1a-91b4-68f674ee674b")},
      {"local-port", mustGUID("0c1ba1af-5765-453f-af22-a8f791ac775b")},
      {"local-interface", mustGUID("4cd62a49-59c3-4969-b7f3-bda5d32890a4")},
      {"icmp-type", mustGUID("0c1ba1af-5765-453f-af22-a8f791ac775b")},
      {"flags", mustGUID("632ce23b-5167-435c-86d7-e903684aa80c")},
      {"app-id", mustGUID("d78e1e87-8644-4ea5-9437-d809ecefc971")},
  };
  return t;
}

}  // namespace

const LayerInfo& Layer::Info() const {
  static const LayerInfo zero{};
  const auto& t = layerTable();
  // A value past the table gives a shared empty entry, so the returned reference is valid for any
  // Layer.
  return v < t.size() ? t[v] : zero;
}

std::string Field::String() const {
  const auto& t = fieldTable();
  return v < t.size() ? t[v].text : "";
}

GUID Field::Key() const {
  const auto& t = fieldTable();
  // An unknown field yields the zero key and, above, an empty name.
  return v < t.size() ? t[v].key : GUID{};
}

// One vector that lives until the program ends, so references to it stay valid.
const std::vector<Cond>& Conds::empty_list() {
  static const std::vector<Cond> e;
  return e;
}

// The field decides which member is printed: the prefix for addresses, the blob's hash for an
// application id, the number otherwise. "protocol eq 17" is an example of the last.
std::string Cond::String() const {
  if (Field == kRemoteAddress || Field == kLocalAddress) {
    return base::Sprintf("%s %s %s", Field.String(), Match.String(), Prefix.String());
  }
  if (Field == kFlags) {
    return base::Sprintf("%s %s 0x%x", Field.String(), Match.String(), Num);
  }
  if (Field == kAppID) {
    // Six bytes of the hash give 12 hex digits, which keeps the text short for a blob of any
    // length while a changed blob still changes the text.
    base::Sha256Digest d = base::Sha256(base::ByteView(Blob.data(), Blob.size()));
    return base::Sprintf("%s %s blob:%s", Field.String(), Match.String(),
                         base::HexEncode(std::span<const uint8_t>(d.data(), 6)));
  }
  return base::Sprintf("%s %s %d", Field.String(), Match.String(), Num);
}

// Depends on the ID alone. A rule whose weight or conditions change under the same ID keeps its
// key, which is why Reconcile has to compare the rest.
GUID Rule::FilterKey() const { return DeriveGUID("filter:" + ID); }

std::string Rule::DisplayName() const {
  return "NUMIR " + Reason + " " + Action.String() + " [" + ID + "]";
}

std::string Rule::String() const {
  std::string conds;
  for (size_t i = 0; i < Conds.size(); ++i) {
    if (i) conds += " AND ";
    conds += Conds[i].String();
  }
  // Gives, for example, "ALE_AUTH_RECV_ACCEPT_V4 permit lab w=7 {protocol eq 17} #a"; without
  // conditions the braces are empty. Conditions appear in their given order, so swapping two
  // changes the text.
  return base::Sprintf("%s %s %s w=%d {%s} #%s", Layer.String(), Action.String(), Reason, Weight,
                       conds, ID);
}

// Returns the first problem found. The ID is checked first because the other messages name the
// rule by it.
base::Status Rule::Validate() const {
  if (ID.empty()) return Fail(Errorf("windowswfp: a rule carries no ID"));
  if (Reason.empty()) return Fail(Errorf("windowswfp: rule %s carries no reason", ID));
  if (!Layer.Known()) {
    return Fail(Errorf("windowswfp: rule %s names layer %d, which does not exist", ID, Layer.v));
  }
  for (size_t i = 0; i < Conds.size(); ++i) {
    const Cond& c = Conds[i];
    for (size_t j = 0; j < i; ++j) {
      // Compares platform keys, not Field values: icmp-type and local-port are different fields
      // with one key, so a rule with both is refused.
      if (Conds[j].Field.Key() == c.Field.Key()) {
        return Fail(Errorf(
            "windowswfp: rule %s conditions %s and %s share one WFP field key; WFP OR-s "
            "conditions on one field, so this rule would widen instead of narrow",
            ID, Conds[j].Field.String(), c.Field.String()));
      }
    }
    if (c.Field == kRemoteAddress || c.Field == kLocalAddress) {
      if (!c.Prefix.IsValid()) {
        return Fail(Errorf("windowswfp: rule %s has an invalid %s prefix", ID, c.Field.String()));
      }
      bool v6 = c.Prefix.Addr().Is6();
      if (v6 != Layer.V6()) {
        return Fail(Errorf("windowswfp: rule %s puts a %s prefix %s at %s", ID, v6 ? "v6" : "v4",
                           c.Prefix.String(), Layer.String()));
      }
      if (!(c.Prefix == c.Prefix.Masked())) {
        return Fail(Errorf("windowswfp: rule %s carries an unmasked prefix %s", ID,
                           c.Prefix.String()));
      }
    } else if (c.Field == kFlags) {
      if (c.Match != kFlagsAllSet) {
        return Fail(Errorf("windowswfp: rule %s matches flags with %s", ID, c.Match.String()));
      }
    } else if (c.Field == kAppID) {
      if (c.Blob.empty()) {
        return Fail(Errorf("windowswfp: rule %s has an empty application id", ID));
      }
    } else if (c.Match != kEq) {
      return Fail(Errorf("windowswfp: rule %s matches %s with %s", ID, c.Field.String(),
                         c.Match.String()));
    }
  }
  return base::Ok();
}

base::Result<Set> finalise(std::vector<Rule> rules, SetMeta meta) {
  return finaliseWithKeys(std::move(rules), std::move(meta),
                          [](const Rule& r) { return r.FilterKey(); });
}

base::Result<Set> finaliseWithKeys(std::vector<Rule> rules, SetMeta meta,
                                   const FilterKeyFunc& key) {
  // By layer, then highest weight first, then ID. Rule order feeds the digest, so this makes the
  // result independent of the input order unless two rules agree in all three; those keep their
  // input order.
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
    if (a.Layer.v != b.Layer.v) return a.Layer.v < b.Layer.v;
    if (a.Weight != b.Weight) return a.Weight > b.Weight;
    return a.ID < b.ID;
  });
  Set out{std::move(meta), {}};
  std::unordered_set<std::string> ids;
  std::unordered_map<GUID, size_t, GUIDHash> keys;
  for (Rule& r : rules) {
    // Runs before the duplicate check, so an invalid rule fails the whole set even if its ID was
    // already taken.
    NUMIR_TRY_STATUS(r.Validate());
    // The first rule in sorted order wins a repeated ID: of two on one layer with weights 5 and 9,
    // the one with 9 stays. It must precede the key check, where a repeated ID would look like a
    // collision.
    if (!ids.insert(r.ID).second) continue;
    GUID k = key(r);
    if (auto it = keys.find(k); it != keys.end()) {
      return Fail(Errorf("windowswfp: rules %s and %s derive the same filter key %s",
                         out.Rules[it->second].ID, r.ID, k.String()));
    }
    // The size before the push is the index this rule is about to get. The move comes last because
    // r is not usable after it.
    keys.emplace(k, out.Rules.size());
    out.Rules.push_back(std::move(r));
  }
  return out;
}

// One line per rule, each ending in a newline. Meta is not part of it, so sets that differ only in
// Meta share a digest.
std::string Set::String() const {
  std::string out;
  for (const Rule& r : Rules) {
    out += r.String();
    out.push_back('\n');
  }
  return out;
}

std::string Set::Digest() const {
  base::Sha256Digest d = base::Sha256(std::string_view(String()));
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

std::vector<GUID> Set::Keys() const {
  std::vector<GUID> out;
  out.reserve(Rules.size());
  for (const Rule& r : Rules) out.push_back(r.FilterKey());
  return out;
}

// Each of aleLayers needs its own block-all rule without conditions. One missing layer, or a
// block-all narrowed by a condition, makes the answer false.
bool Set::Protects() const {
  if (Meta.Scoped) return false;
  for (Layer l : aleLayers) {
    bool found = std::any_of(Rules.begin(), Rules.end(), [&](const Rule& r) {
      return r.Layer == l && r.Reason == "block-all" && r.Action == kBlock && r.Conds.empty();
    });
    if (!found) return false;
  }
  return true;
}

Set Set::WithoutDefaultDeny() const {
  Set out{Meta, {}};
  // Marks the copy so that Protects is false for it. Dropping rules leaves the others in sorted
  // order, so finalise need not run again.
  out.Meta.Scoped = true;
  for (const Rule& r : Rules) {
    if (r.Reason != "block-all") out.Rules.push_back(r);
  }
  return out;
}

std::string shortDigest(std::string_view digest) {
  return std::string(digest.size() > 12 ? digest.substr(0, 12) : digest);
}

}  // namespace numir::windowswfp
