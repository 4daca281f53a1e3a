#include "internal/tlsclient/presets.h"

#include <algorithm>

namespace numir::tlsclient {

bool SupportsGroup(uint16_t group) {
  return group == kGroupX25519MLKEM768 || group == kGroupX25519 || group == kGroupSecp256r1 ||
         group == kGroupSecp384r1 || group == kGroupSecp521r1;
}

namespace {

std::vector<uint16_t> Offerable(std::vector<uint16_t> groups) {
  std::erase_if(groups, [](uint16_t g) { return g != kGreasePlaceholder && !SupportsGroup(g); });
  return groups;
}

Bytes U16List(std::initializer_list<uint16_t> v) {
  Bytes b;
  b.push_back(uint8_t(v.size() * 2 >> 8));
  b.push_back(uint8_t(v.size() * 2));
  for (uint16_t x : v) {
    b.push_back(uint8_t(x >> 8));
    b.push_back(uint8_t(x));
  }
  return b;
}

// The signature list of Apple's stacks, with rsa_pss_rsae_sha384 twice as they send it.
const std::vector<uint16_t> kAppleSchemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                             0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

}  // namespace

base::Result<HelloSpec> HelloChrome133() {
  HelloSpec s;
  s.cipher_suites = {kGreasePlaceholder, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030,
                     0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
  s.compression_methods = {0};
  s.extensions = {
      GreaseExtension{},
      ServerNameExtension{},
      ExtendedMasterSecretExtension{},
      RenegotiationInfoExtension{},
      SupportedGroupsExtension{Offerable({kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519,
                                          kGroupSecp256r1, kGroupSecp384r1})},
      ECPointFormatsExtension{{0}},
      SessionTicketExtension{},
      ALPNExtension{{"h2", "http/1.1"}},
      StatusRequestExtension{},
      SignatureAlgorithmsExtension{{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}},
      SCTExtension{},
      KeyShareExtension{Offerable({kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519})},
      PSKModesExtension{{1}},
      SupportedVersionsExtension{{kGreasePlaceholder, kVersionTLS13, kVersionTLS12}},
      CompressCertificateExtension{{2}},
      ApplicationSettingsExtension{kExtApplicationSettings, {"h2"}},
      GreaseECHExtension{1, 1, {128, 160, 192, 224}},
      // The browser sends its last GREASE extension with a one-byte body.
      GreaseExtension{{0}},
  };
  ShuffleExtensions(s.extensions);
  return s;
}

base::Result<HelloSpec> HelloFirefox148() {
  HelloSpec s;
  s.cipher_suites = {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030,
                     0xC00A, 0xC009, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
  s.compression_methods = {0};
  // Firefox also lists ffdhe2048 and ffdhe3072 (0x0100, 0x0101); Offerable drops what the
  // engine cannot finish.
  s.extensions = {
      ServerNameExtension{},
      ExtendedMasterSecretExtension{},
      RenegotiationInfoExtension{},
      SupportedGroupsExtension{Offerable({kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1,
                                          kGroupSecp384r1, kGroupSecp521r1, 0x0100, 0x0101})},
      ECPointFormatsExtension{{0}},
      SessionTicketExtension{},
      ALPNExtension{{"h2", "http/1.1"}},
      StatusRequestExtension{},
      RawExtension{kExtDelegatedCredentials, U16List({0x0403, 0x0503, 0x0603, 0x0203})},
      SCTExtension{},
      KeyShareExtension{Offerable({kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1})},
      SupportedVersionsExtension{{kVersionTLS13, kVersionTLS12}},
      SignatureAlgorithmsExtension{{0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401,
                                    0x0501, 0x0601, 0x0203, 0x0201}},
      PSKModesExtension{{1}},
      RawExtension{kExtRecordSizeLimit, {0x40, 0x01}},
      CompressCertificateExtension{{1, 2, 3}},
      // Firefox's GREASE ECH: HKDF-SHA256, the cipher drawn per hello from AES-128-GCM and
      // ChaCha20-Poly1305, always a 223-byte payload whatever the server name.
      GreaseECHExtension{1, 1, {223}, {1, 3}},
  };
  return s;
}

base::Result<HelloSpec> HelloSafari263() {
  HelloSpec s;
  s.cipher_suites = {kGreasePlaceholder, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9,
                     0xC030, 0xC02F, 0xCCA8, 0xC00A, 0xC009, 0xC014, 0xC013, 0x009D,
                     0x009C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A};
  s.compression_methods = {0};
  s.extensions = {
      GreaseExtension{},
      ServerNameExtension{},
      ExtendedMasterSecretExtension{},
      RenegotiationInfoExtension{},
      SupportedGroupsExtension{Offerable({kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519,
                                          kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1})},
      ECPointFormatsExtension{{0}},
      ALPNExtension{{"h2", "http/1.1"}},
      StatusRequestExtension{},
      SignatureAlgorithmsExtension{kAppleSchemes},
      SCTExtension{},
      KeyShareExtension{Offerable({kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519})},
      PSKModesExtension{{1}},
      SupportedVersionsExtension{{kGreasePlaceholder, kVersionTLS13, kVersionTLS12, 0x0302, 0x0301}},
      CompressCertificateExtension{{1}},
      GreaseExtension{{0}},
      PaddingExtension{},
  };
  return s;
}

base::Result<HelloSpec> HelloEdge85() {
  HelloSpec s;
  s.cipher_suites = {kGreasePlaceholder, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030,
                     0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
  s.compression_methods = {0};
  s.extensions = {
      GreaseExtension{},
      ServerNameExtension{},
      ExtendedMasterSecretExtension{},
      RenegotiationInfoExtension{},
      SupportedGroupsExtension{Offerable({kGreasePlaceholder, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1})},
      ECPointFormatsExtension{{0}},
      SessionTicketExtension{},
      ALPNExtension{{"h2", "http/1.1"}},
      StatusRequestExtension{},
      SignatureAlgorithmsExtension{{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}},
      SCTExtension{},
      KeyShareExtension{Offerable({kGreasePlaceholder, kGroupX25519})},
      PSKModesExtension{{1}},
      SupportedVersionsExtension{{kGreasePlaceholder, kVersionTLS13, kVersionTLS12, 0x0302, 0x0301}},
      CompressCertificateExtension{{2}},
      GreaseExtension{{0}},
      PaddingExtension{},
  };
  return s;
}

base::Result<HelloSpec> HelloIOS14() {
  HelloSpec s;
  s.cipher_suites = {kGreasePlaceholder, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030,
                     0xC02F, 0xCCA8, 0xC024, 0xC023, 0xC00A, 0xC009, 0xC028, 0xC027, 0xC014,
                     0xC013, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0xC008, 0xC012,
                     0x000A};
  s.compression_methods = {0};
  s.extensions = {
      GreaseExtension{},
      ServerNameExtension{},
      ExtendedMasterSecretExtension{},
      RenegotiationInfoExtension{},
      SupportedGroupsExtension{Offerable({kGreasePlaceholder, kGroupX25519, kGroupSecp256r1,
                                          kGroupSecp384r1, kGroupSecp521r1})},
      ECPointFormatsExtension{{0}},
      ALPNExtension{{"h2", "http/1.1"}},
      StatusRequestExtension{},
      SignatureAlgorithmsExtension{kAppleSchemes},
      SCTExtension{},
      KeyShareExtension{Offerable({kGreasePlaceholder, kGroupX25519})},
      PSKModesExtension{{1}},
      SupportedVersionsExtension{{kGreasePlaceholder, kVersionTLS13, kVersionTLS12, 0x0302, 0x0301}},
      GreaseExtension{{0}},
      PaddingExtension{},
  };
  return s;
}

}  // namespace numir::tlsclient
