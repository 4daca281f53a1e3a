// ClientHello specifications: the exact list of cipher suites, compression methods and
// typed extensions a hello carries, and their byte-exact encoding for one connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace numir::tlsclient {

using Bytes = std::vector<uint8_t>;

// A GREASE placeholder in cipher-suite, group, version and key-share lists; replaced by a
// fresh GREASE value for every connection.
inline constexpr uint16_t kGreasePlaceholder = 0x0A0A;
// Whether v has the RFC 8701 form 0x?A?A with both nibbles equal.
constexpr bool IsGrease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 12) == ((v >> 4) & 0xF); }

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

inline constexpr uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr uint16_t kGroupSecp384r1 = 0x0018;
inline constexpr uint16_t kGroupSecp521r1 = 0x0019;
inline constexpr uint16_t kGroupX25519 = 0x001D;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11EC;

// Extension code points.
enum : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtECPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtALPN = 16,
  kExtSCT = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPSKModes = 45,
  kExtKeyShare = 51,
  kExtApplicationSettings = 0x44CD,
  kExtECH = 0xFE0D,
  kExtRenegotiationInfo = 0xFF01,
};

// ---- typed extensions ----
// GREASE extension; its code point is drawn per connection.
struct GreaseExtension { Bytes body; };
// server_name: carries the connection's name; left out when it is empty or an IP literal.
struct ServerNameExtension {};
struct ExtendedMasterSecretExtension {};
// renegotiation_info for an initial handshake: an empty renegotiated_connection.
struct RenegotiationInfoExtension {};
struct SupportedGroupsExtension { std::vector<uint16_t> groups; };
struct ECPointFormatsExtension { Bytes formats; };
struct SessionTicketExtension {};
struct ALPNExtension { std::vector<std::string> protocols; };
// status_request asking for OCSP with no responder ids and no extensions.
struct StatusRequestExtension {};
struct SignatureAlgorithmsExtension { std::vector<uint16_t> schemes; };
struct SCTExtension {};
// key_share: one share per listed group, generated per connection; a GREASE group carries
// the one-byte key 0x00.
struct KeyShareExtension { std::vector<uint16_t> groups; };
struct PSKModesExtension { Bytes modes; };
struct SupportedVersionsExtension { std::vector<uint16_t> versions; };
struct CompressCertificateExtension { std::vector<uint16_t> algorithms; };
struct ApplicationSettingsExtension {
  uint16_t code_point = kExtApplicationSettings;
  std::vector<std::string> protocols;
};
// A GREASE encrypted_client_hello (outer form with random contents).
struct GreaseECHExtension {
  uint16_t kdf = 1;
  uint16_t aead = 1;
  std::vector<uint16_t> payload_lengths;
  // When set, each hello draws its cipher from these instead of `aead` (Firefox does).
  std::vector<uint16_t> aeads;
};
// Pads a hello whose length lies in 256..511 bytes up to 512; absent otherwise.
struct PaddingExtension {};
// pre_shared_key: filled with the resumed session's identity; left out without one.
struct PreSharedKeyExtension {};
struct RawExtension {
  uint16_t type = 0;
  Bytes body;
};

using Extension =
    std::variant<GreaseExtension, ServerNameExtension, ExtendedMasterSecretExtension,
                 RenegotiationInfoExtension, SupportedGroupsExtension, ECPointFormatsExtension,
                 SessionTicketExtension, ALPNExtension, StatusRequestExtension,
                 SignatureAlgorithmsExtension, SCTExtension, KeyShareExtension, PSKModesExtension,
                 SupportedVersionsExtension, CompressCertificateExtension,
                 ApplicationSettingsExtension, GreaseECHExtension, PaddingExtension,
                 PreSharedKeyExtension, RawExtension>;

// The code point an extension is sent with; kGreasePlaceholder for a GREASE extension.
uint16_t ExtensionType(const Extension& e);

struct HelloSpec {
  std::vector<uint16_t> cipher_suites;
  Bytes compression_methods;
  std::vector<Extension> extensions;

  bool empty() const { return cipher_suites.empty() && extensions.empty(); }
};

// The GREASE values one connection uses (RFC 8701): one per list kind, and distinct values
// for the GREASE extensions in list order.
struct GreaseValues {
  uint16_t cipher = 0x0A0A;
  uint16_t group = 0x0A0A;
  uint16_t version = 0x0A0A;
  std::vector<uint16_t> extensions;  // one per GREASE extension, all distinct
};
// Fresh values from the cryptographic random source.
base::Result<GreaseValues> DrawGrease(size_t grease_extensions);

// The identity and binder room of a pre_shared_key offer.
struct PSKOffer {
  Bytes identity;
  uint32_t obfuscated_age = 0;
  size_t binder_length = 32;
};

// Everything of one connection's hello that its HelloSpec leaves open.
struct HelloParams {
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  std::string server_name;
  std::map<uint16_t, Bytes> key_shares;  // group -> public key
  GreaseValues grease;
  // Contents of a GREASE encrypted_client_hello: random config id, key and payload.
  uint8_t ech_config_id = 0;
  uint16_t ech_aead = 0;  // 0: the extension's own `aead`
  Bytes ech_enc;
  Bytes ech_payload;
  std::optional<PSKOffer> psk;
  Bytes session_ticket;  // a TLS 1.2 ticket offered for resumption (RFC 5077)
  Bytes cookie;  // echoed from a HelloRetryRequest
  // The cookie goes in front of this entry of the HelloSpec's extensions (DrawCookieSlot);
  // past the end: just before pre_shared_key, or last.
  size_t cookie_before = SIZE_MAX;
  bool omit_grease_share = false;  // the retried hello carries only the requested share
};

// Random contents for a GREASE ECH extension: a 32-byte key and a payload of one of the
// candidate lengths plus the 16-byte tag.
base::Status DrawECHGrease(const GreaseECHExtension& ext, HelloParams& params);

// Whether the text is an IP address literal (such names are never sent in server_name).
bool IsIPLiteral(const std::string& name);

// The ClientHello handshake message (type, 24-bit length, body). With a PSK offer the
// binder is zero-filled; PatchBinder fills it afterwards.
base::Result<Bytes> MarshalClientHello(const HelloSpec& spec, const HelloParams& params);
// The length of the trailing binders list (2-byte length plus entries) of a hello with a
// PSK offer, so that the truncated hello can be hashed.
size_t BindersLength(const PSKOffer& psk);
void PatchBinder(Bytes& hello, std::span<const uint8_t> binder);

// Shuffles the entries other than GREASE, padding and pre_shared_key uniformly among their
// own places (Fisher-Yates over the cryptographic random source); the fixed entries keep
// theirs, so GREASE stays first and last.
void ShuffleExtensions(std::vector<Extension>& exts);

// A uniformly drawn place for a retried hello's cookie among the shuffled entries: after the
// first GREASE extension and before the last one (before pre_shared_key without GREASE).
base::Result<size_t> DrawCookieSlot(const HelloSpec& spec);

// Cryptographically random bytes.
base::Status RandomBytes(std::span<uint8_t> out);

}  // namespace numir::tlsclient
