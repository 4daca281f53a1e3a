#include "internal/tlsclient/hello.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <type_traits>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;

uint16_t Fill(uint16_t v, uint16_t grease) { return v == kGreasePlaceholder ? grease : v; }

void WriteProtocols(Writer& w, const std::vector<std::string>& protocols) {
  auto l = w.Open(2);
  for (const auto& p : protocols) {
    w.u8(uint8_t(p.size()));
    w.bytes(p);
  }
  w.Close(l);
}

}  // namespace

Status RandomBytes(std::span<uint8_t> out) {
  // base's generator ends the process rather than hand out weak bytes.
  base::RandomFill(out);
  return base::Ok();
}

uint16_t ExtensionType(const Extension& e) {
  return std::visit(
      Overload{
          [](const GreaseExtension&) -> uint16_t { return kGreasePlaceholder; },
          [](const ServerNameExtension&) -> uint16_t { return kExtServerName; },
          [](const ExtendedMasterSecretExtension&) -> uint16_t { return kExtExtendedMasterSecret; },
          [](const RenegotiationInfoExtension&) -> uint16_t { return kExtRenegotiationInfo; },
          [](const SupportedGroupsExtension&) -> uint16_t { return kExtSupportedGroups; },
          [](const ECPointFormatsExtension&) -> uint16_t { return kExtECPointFormats; },
          [](const SessionTicketExtension&) -> uint16_t { return kExtSessionTicket; },
          [](const ALPNExtension&) -> uint16_t { return kExtALPN; },
          [](const StatusRequestExtension&) -> uint16_t { return kExtStatusRequest; },
          [](const SignatureAlgorithmsExtension&) -> uint16_t { return kExtSignatureAlgorithms; },
          [](const SCTExtension&) -> uint16_t { return kExtSCT; },
          [](const KeyShareExtension&) -> uint16_t { return kExtKeyShare; },
          [](const PSKModesExtension&) -> uint16_t { return kExtPSKModes; },
          [](const SupportedVersionsExtension&) -> uint16_t { return kExtSupportedVersions; },
          [](const CompressCertificateExtension&) -> uint16_t { return kExtCompressCertificate; },
          [](const ApplicationSettingsExtension& a) -> uint16_t { return a.code_point; },
          [](const GreaseECHExtension&) -> uint16_t { return kExtECH; },
          [](const PaddingExtension&) -> uint16_t { return kExtPadding; },
          [](const PreSharedKeyExtension&) -> uint16_t { return kExtPreSharedKey; },
          [](const RawExtension& r) -> uint16_t { return r.type; },
      },
      e);
}

Result<GreaseValues> DrawGrease(size_t grease_extensions) {
  // One random nibble per value; 0x?A?A repeats the nibble in both bytes.
  std::vector<uint8_t> r(3 + grease_extensions);
  NUMIR_TRY_STATUS(RandomBytes(r));
  auto val = [](uint8_t n) { return uint16_t(0x0A0A | (n & 0xF) << 12 | (n & 0xF) << 4); };
  GreaseValues g;
  g.cipher = val(r[0]);
  g.group = val(r[1]);
  g.version = val(r[2]);
  for (size_t i = 0; i < grease_extensions; i++) {
    // Extension code points must not repeat within one hello.
    uint8_t n = r[3 + i] & 0xF;
    for (int step = 0; step < 16; step++, n = (n + 1) & 0xF) {
      bool dup = false;
      for (uint16_t u : g.extensions) dup |= (u == val(n));
      if (!dup) break;
    }
    g.extensions.push_back(val(n));
  }
  return g;
}

Status DrawECHGrease(const GreaseECHExtension& ext, HelloParams& params) {
  uint8_t pick[3];
  NUMIR_TRY_STATUS(RandomBytes(pick));
  params.ech_config_id = pick[0];
  params.ech_aead = ext.aeads.empty() ? 0 : ext.aeads[pick[2] % ext.aeads.size()];
  params.ech_enc.assign(32, 0);
  NUMIR_TRY_STATUS(RandomBytes(params.ech_enc));
  size_t len = 16;
  if (!ext.payload_lengths.empty()) len += ext.payload_lengths[pick[1] % ext.payload_lengths.size()];
  params.ech_payload.assign(len, 0);
  return RandomBytes(params.ech_payload);
}

bool IsIPLiteral(const std::string& name) {
  if (name.empty()) return false;
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  ERR_clear_error();
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

size_t BindersLength(const PSKOffer& psk) { return 2 + 1 + psk.binder_length; }

void PatchBinder(Bytes& hello, std::span<const uint8_t> binder) {
  std::copy(binder.begin(), binder.end(), hello.end() - ptrdiff_t(binder.size()));
}

namespace {

// Writes one extension (type, length, body); returns false when it is left out.
bool WriteExtension(Writer& w, const Extension& e, const HelloParams& p, size_t& grease_index,
                    Error& err) {
  const GreaseValues& g = p.grease;
  uint16_t type = ExtensionType(e);
  if (std::holds_alternative<GreaseExtension>(e)) {
    if (grease_index >= g.extensions.size()) {
      err = Error("tls: more GREASE extensions than GREASE values");
      return false;
    }
    type = g.extensions[grease_index++];
  }
  if (std::holds_alternative<ServerNameExtension>(e) &&
      (p.server_name.empty() || IsIPLiteral(p.server_name)))
    return false;
  if (std::holds_alternative<PreSharedKeyExtension>(e) && !p.psk) return false;
  if (std::holds_alternative<PaddingExtension>(e)) return false;  // sized by the caller

  w.u16(type);
  auto body = w.Open(2);
  std::visit(
      Overload{
          [&](const GreaseExtension& x) { w.bytes(x.body); },
          [&](const ServerNameExtension&) {
            auto l = w.Open(2);
            w.u8(0);  // host_name
            auto n = w.Open(2);
            w.bytes(p.server_name);
            w.Close(n);
            w.Close(l);
          },
          [&](const ExtendedMasterSecretExtension&) {},
          [&](const RenegotiationInfoExtension&) { w.u8(0); },
          [&](const SupportedGroupsExtension& x) {
            auto l = w.Open(2);
            for (uint16_t v : x.groups) w.u16(Fill(v, g.group));
            w.Close(l);
          },
          [&](const ECPointFormatsExtension& x) {
            auto l = w.Open(1);
            w.bytes(x.formats);
            w.Close(l);
          },
          [&](const SessionTicketExtension&) { w.bytes(p.session_ticket); },
          [&](const ALPNExtension& x) { WriteProtocols(w, x.protocols); },
          [&](const StatusRequestExtension&) {
            w.u8(1);  // ocsp
            w.u16(0);
            w.u16(0);
          },
          [&](const SignatureAlgorithmsExtension& x) {
            auto l = w.Open(2);
            for (uint16_t v : x.schemes) w.u16(v);
            w.Close(l);
          },
          [&](const SCTExtension&) {},
          [&](const KeyShareExtension& x) {
            auto l = w.Open(2);
            for (uint16_t v : x.groups) {
              if (v == kGreasePlaceholder) {
                if (p.omit_grease_share) continue;
                w.u16(g.group);
                w.u16(1);
                w.u8(0);
                continue;
              }
              auto it = p.key_shares.find(v);
              if (it == p.key_shares.end()) continue;  // no share for this group here
              w.u16(v);
              auto k = w.Open(2);
              w.bytes(it->second);
              w.Close(k);
            }
            // A share the server asked for in a HelloRetryRequest.
            for (const auto& [group, key] : p.key_shares) {
              if (std::find(x.groups.begin(), x.groups.end(), group) != x.groups.end()) continue;
              w.u16(group);
              auto k = w.Open(2);
              w.bytes(key);
              w.Close(k);
            }
            w.Close(l);
          },
          [&](const PSKModesExtension& x) {
            auto l = w.Open(1);
            w.bytes(x.modes);
            w.Close(l);
          },
          [&](const SupportedVersionsExtension& x) {
            auto l = w.Open(1);
            for (uint16_t v : x.versions) w.u16(Fill(v, g.version));
            w.Close(l);
          },
          [&](const CompressCertificateExtension& x) {
            auto l = w.Open(1);
            for (uint16_t v : x.algorithms) w.u16(v);
            w.Close(l);
          },
          [&](const ApplicationSettingsExtension& x) { WriteProtocols(w, x.protocols); },
          [&](const GreaseECHExtension& x) {
            w.u8(0);  // outer
            w.u16(x.kdf);
            w.u16(p.ech_aead ? p.ech_aead : x.aead);
            w.u8(p.ech_config_id);
            auto k = w.Open(2);
            w.bytes(p.ech_enc);
            w.Close(k);
            auto l = w.Open(2);
            w.bytes(p.ech_payload);
            w.Close(l);
          },
          [&](const PaddingExtension&) {},
          [&](const PreSharedKeyExtension&) {
            auto ids = w.Open(2);
            auto id = w.Open(2);
            w.bytes(p.psk->identity);
            w.Close(id);
            w.u32(p.psk->obfuscated_age);
            w.Close(ids);
            auto binders = w.Open(2);
            w.u8(uint8_t(p.psk->binder_length));
            w.buf().insert(w.buf().end(), p.psk->binder_length, 0);
            w.Close(binders);
          },
          [&](const RawExtension& x) { w.bytes(x.body); },
      },
      e);
  w.Close(body);
  return true;
}

}  // namespace

Result<Bytes> MarshalClientHello(const HelloSpec& spec, const HelloParams& p) {
  if (spec.cipher_suites.empty()) return Fail(Error("tls: the hello specification has no cipher suites"));
  // A protocol name is 1 to 255 bytes; anything else cannot be framed.
  for (const auto& e : spec.extensions) {
    const std::vector<std::string>* protocols = nullptr;
    if (auto* a = std::get_if<ALPNExtension>(&e)) protocols = &a->protocols;
    if (auto* a = std::get_if<ApplicationSettingsExtension>(&e)) protocols = &a->protocols;
    if (!protocols) continue;
    for (const auto& name : *protocols)
      if (name.empty() || name.size() > 255)
        return Fail(Errorf("tls: invalid application protocol name %q", name));
  }
  // The extensions block is written first so that a padding entry can be sized.
  auto write_exts = [&](size_t padding) -> Result<Bytes> {
    Writer w;
    size_t gi = 0;
    Error err;
    bool cookie_written = false;
    auto write_cookie = [&] {
      if (p.cookie.empty() || cookie_written) return;
      cookie_written = true;
      w.u16(kExtCookie);
      auto body = w.Open(2);
      auto c = w.Open(2);
      w.bytes(p.cookie);
      w.Close(c);
      w.Close(body);
    };
    for (size_t i = 0; i < spec.extensions.size(); i++) {
      const Extension& e = spec.extensions[i];
      if (i == p.cookie_before || std::holds_alternative<PreSharedKeyExtension>(e)) write_cookie();
      if (std::holds_alternative<PaddingExtension>(e)) {
        if (padding > 0) {
          w.u16(kExtPadding);
          w.u16(uint16_t(padding - 4));
          w.buf().insert(w.buf().end(), padding - 4, 0);
        }
        continue;
      }
      WriteExtension(w, e, p, gi, err);
      if (err) return Fail(err);
    }
    write_cookie();
    if (w.overflowed()) return Fail(Error("tls: a hello extension is too long for its length field"));
    return w.take();
  };
  auto assemble = [&](const Bytes& exts) {
    Writer w;
    w.u8(1);  // client_hello
    auto len = w.Open(3);
    w.u16(kVersionTLS12);
    w.bytes(p.random);
    auto sid = w.Open(1);
    w.bytes(p.session_id);
    w.Close(sid);
    auto cs = w.Open(2);
    for (uint16_t c : spec.cipher_suites) w.u16(Fill(c, p.grease.cipher));
    w.Close(cs);
    auto cm = w.Open(1);
    w.bytes(spec.compression_methods);
    w.Close(cm);
    auto el = w.Open(2);
    w.bytes(exts);
    w.Close(el);
    w.Close(len);
    if (w.overflowed()) return Result<Bytes>(Fail(Error("tls: the hello is too long for its length fields")));
    return Result<Bytes>(w.take());
  };
  NUMIR_TRY(Bytes exts, write_exts(0));
  NUMIR_TRY(Bytes hello, assemble(exts));
  bool has_padding = false;
  for (const auto& e : spec.extensions) has_padding |= std::holds_alternative<PaddingExtension>(e);
  // Some middleboxes hang on hellos of 256 to 511 bytes (the handshake message, header
  // included); pad those to 512, as BoringSSL does.
  size_t n = hello.size();
  if (has_padding && n > 0xFF && n < 0x200) {
    size_t pad = 0x200 - n;
    if (pad < 5) pad = 5;
    NUMIR_TRY(exts, write_exts(pad));
    NUMIR_TRY(hello, assemble(exts));
  }
  if (p.psk) {
    // pre_shared_key must be the last extension.
    if (spec.extensions.empty() || !std::holds_alternative<PreSharedKeyExtension>(spec.extensions.back()))
      return Fail(Error("tls: a pre_shared_key offer needs that extension last in the hello"));
  }
  return hello;
}

namespace {

bool Fixed(const Extension& e) {
  return std::holds_alternative<GreaseExtension>(e) || std::holds_alternative<PaddingExtension>(e) ||
         std::holds_alternative<PreSharedKeyExtension>(e);
}

// A uniform draw from 0..n-1 (n >= 1) off the cryptographic random source; rejection keeps
// it free of modulo bias.
size_t Uniform(size_t n) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t r;
  do {
    base::RandomFill({reinterpret_cast<uint8_t*>(&r), sizeof r});
  } while (r >= limit);
  return size_t(r % n);
}

}  // namespace

void ShuffleExtensions(std::vector<Extension>& exts) {
  std::vector<size_t> movable;
  for (size_t i = 0; i < exts.size(); i++)
    if (!Fixed(exts[i])) movable.push_back(i);
  for (size_t k = movable.size(); k > 1; k--) {
    size_t j = Uniform(k);
    if (j != k - 1) std::swap(exts[movable[k - 1]], exts[movable[j]]);
  }
}

base::Result<size_t> DrawCookieSlot(const HelloSpec& spec) {
  size_t first = SIZE_MAX, last = SIZE_MAX;
  for (size_t i = 0; i < spec.extensions.size(); i++) {
    if (!std::holds_alternative<GreaseExtension>(spec.extensions[i])) continue;
    if (first == SIZE_MAX) first = i;
    last = i;
  }
  if (first == SIZE_MAX || first == last) return size_t(SIZE_MAX);
  // In front of any entry first+1 .. last: between the two GREASE extensions.
  return first + 1 + Uniform(last - first);
}

}  // namespace numir::tlsclient
