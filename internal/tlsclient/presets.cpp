#include "internal/tlsclient/presets.h"

#include <algorithm>

namespace numir::tlsclient {

bool SupportsGroup(uint16_t group) {
  return group == kGroupX25519MLKEM768 || group == kGroupX25519 || group == kGroupSecp256r1 ||
         group == kGroupSecp384r1;
}

namespace {

std::vector<uint16_t> Offerable(std::vector<uint16_t> groups) {
  std::erase_if(groups, [](uint16_t g) { return g != kGreasePlaceholder && !SupportsGroup(g); });
  return groups;
}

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

}  // namespace numir::tlsclient
