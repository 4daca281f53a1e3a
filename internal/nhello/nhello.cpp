#include "internal/nhello/nhello.h"

#include <algorithm>
#include <functional>
#include <map>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/tlsclient/presets.h"

namespace numir::nhello {

using base::Errorf;
using base::Fail;
using base::Result;
using tlsclient::Extension;
using tlsclient::HelloSpec;

// 28 trust-anchor identifiers (binary relative OIDs under three arcs), captured from a browser,
// which sends them sorted by their bytes.
const std::string_view kTrustAnchorHex =
    "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302"
    "130582df13021408839a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a"
    "08839a648c9b2d010b08839a648c9b2d010c08839a648c9b2d010d08839a648c9b2d011208839a648c9b2d"
    "011304d679090104d679090404d679090504d679090604d679090704d679090804d679090a04d679090b04"
    "d679090c04d679090d04d679090f";

namespace {

Result<HelloSpec> BuildChrome2609() {
  constexpr std::string_view name = "chrome_2609";
  auto preset = tlsclient::HelloChrome133();
  if (!preset) return Fail(Errorf("nhello: %s: %w", name, preset.error()));
  HelloSpec spec = std::move(*preset);

  auto anchors = base::HexDecode(kTrustAnchorHex);
  if (!anchors)
    return Fail(Errorf("nhello: %s: the captured trust anchor payload does not decode: %w", name,
                       anchors.error()));

  auto grease = greaseSigAlg();
  if (!grease)
    return Fail(Errorf("nhello: %s: no randomness for the GREASE signature algorithm: %w", name,
                       grease.error()));
  const std::vector<uint16_t> schemes = {*grease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804,
                                         0x0401,  0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  bool replaced = false;
  for (auto& e : spec.extensions) {
    if (auto* sa = std::get_if<tlsclient::SignatureAlgorithmsExtension>(&e)) {
      sa->schemes = schemes;
      replaced = true;
    }
  }
  if (!replaced)
    return Fail(Errorf("nhello: %s: the linked hello library's Chrome preset carries no "
                       "signature_algorithms extension, so this profile cannot be built on it",
                       name));

  spec.extensions = insertBeforeTrailingGREASE(std::move(spec.extensions),
                                               tlsclient::RawExtension{kExtTrustAnchors, std::move(*anchors)});
  tlsclient::ShuffleExtensions(spec.extensions);
  return spec;
}

const std::map<std::string, std::function<Result<HelloSpec>()>, std::less<>>& Registry() {
  static const std::map<std::string, std::function<Result<HelloSpec>()>, std::less<>> r = {
      {"chrome", [] { return tlsclient::HelloChrome133(); }},
      {"chrome_2609", BuildChrome2609},
      {"edge", [] { return tlsclient::HelloEdge85(); }},
      {"firefox", [] { return tlsclient::HelloFirefox148(); }},
      {"ios", [] { return tlsclient::HelloIOS14(); }},
      {"safari", [] { return tlsclient::HelloSafari263(); }},
  };
  return r;
}

}  // namespace

Result<HelloSpec> Spec(std::string_view name) {
  const auto& r = Registry();
  auto it = r.find(name);
  if (it == r.end()) return Fail(Errorf("%w: %q; this build offers %v", ErrUnknownProfile, name, Names()));
  return it->second();
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& [k, v] : Registry()) out.push_back(k);
  return out;  // std::map keeps byte order
}

bool Has(std::string_view name) { return Registry().contains(name); }

std::vector<Extension> insertBeforeTrailingGREASE(std::vector<Extension> exts, Extension ext) {
  for (size_t i = exts.size(); i-- > 0;) {
    if (std::holds_alternative<tlsclient::GreaseExtension>(exts[i])) {
      exts.insert(exts.begin() + ptrdiff_t(i), std::move(ext));
      return exts;
    }
  }
  exts.push_back(std::move(ext));
  return exts;
}

Result<uint16_t> greaseSigAlg() {
  uint8_t b = 0;
  auto st = tlsclient::RandomBytes({&b, 1});
  if (!st) return Fail(st.error());
  return uint16_t(0x0A0A + 0x1010 * (b & 0xF));
}

}  // namespace numir::nhello
