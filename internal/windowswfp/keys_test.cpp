/*
 * Checks the platform GUIDs the firewall code uses against a reference table read from testdata.
 * Published() turns that file into a map from identifier to GUID text. The test then compares two
 * values per identifier with it, one from the constants and one from the rule model's objects, so
 * a slip in either copy is reported under its own identifier.
 */
#include "internal/windowswfp/wfp_guids.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowswfp/rules.h"

namespace numir::windowswfp {
namespace keys_test {

// Columns are identifier, GUID text and source page. A row without exactly three fields is
// reported and then skipped, because indexing it could run past its end. A repeated identifier
// overwrites the earlier row, so the map's size counts distinct identifiers.
std::map<std::string, std::string> Published() {
  std::map<std::string, std::string> out;
  for (const auto& l : base::testing::TabLines(base::testing::ReadTestdata("platform_keys.tsv"))) {
    EXPECT_EQ(l.size(), 3u);
    if (l.size() != 3) continue;
    EXPECT_EQ(l[2].rfind("https://learn.microsoft.com/", 0), 0u) << l[0];
    out[l[0]] = l[1];
  }
  return out;
}

// Both copies of each key, the named constants and the rule model's tables, are the
// published ones.
TEST(PlatformKeys, EveryKeyWeWriteIsThePublishedOne) {
  auto pub = Published();
  // Eight layers and nine condition fields, the same number as rows below. With each row found,
  // the reference can hold no identifier that goes unchecked.
  ASSERT_EQ(pub.size(), 17u);
  struct Row {
    const char* id;
    GUID constant;
    GUID table;
  };
  const Row rows[] = {
      {"FWPM_LAYER_ALE_AUTH_CONNECT_V4", keys::kLayerAleAuthConnectV4, kAleAuthConnectV4.Info().Key},
      {"FWPM_LAYER_ALE_AUTH_CONNECT_V6", keys::kLayerAleAuthConnectV6, kAleAuthConnectV6.Info().Key},
      {"FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4", keys::kLayerAleAuthRecvAcceptV4,
       kAleAuthRecvAcceptV4.Info().Key},
      {"FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6", keys::kLayerAleAuthRecvAcceptV6,
       kAleAuthRecvAcceptV6.Info().Key},
      {"FWPM_LAYER_OUTBOUND_TRANSPORT_V4", keys::kLayerOutboundTransportV4,
       kOutboundTransportV4.Info().Key},
      {"FWPM_LAYER_OUTBOUND_TRANSPORT_V6", keys::kLayerOutboundTransportV6,
       kOutboundTransportV6.Info().Key},
      {"FWPM_LAYER_INBOUND_TRANSPORT_V4", keys::kLayerInboundTransportV4,
       kInboundTransportV4.Info().Key},
      {"FWPM_LAYER_INBOUND_TRANSPORT_V6", keys::kLayerInboundTransportV6,
       kInboundTransportV6.Info().Key},
      {"FWPM_CONDITION_IP_REMOTE_ADDRESS", keys::kCondIPRemoteAddress, kRemoteAddress.Key()},
      {"FWPM_CONDITION_IP_LOCAL_ADDRESS", keys::kCondIPLocalAddress, kLocalAddress.Key()},
      {"FWPM_CONDITION_IP_PROTOCOL", keys::kCondIPProtocol, kProtocol.Key()},
      {"FWPM_CONDITION_IP_REMOTE_PORT", keys::kCondIPRemotePort, kRemotePort.Key()},
      {"FWPM_CONDITION_IP_LOCAL_PORT", keys::kCondIPLocalPort, kLocalPort.Key()},
      {"FWPM_CONDITION_IP_LOCAL_INTERFACE", keys::kCondIPLocalInterface, kLocalInterface.Key()},
      {"FWPM_CONDITION_ICMP_TYPE", keys::kCondICMPType, kICMPType.Key()},
      {"FWPM_CONDITION_FLAGS", keys::kCondFlags, kFlags.Key()},
      {"FWPM_CONDITION_ALE_APP_ID", keys::kCondAleAppID, kAppID.Key()},
  };
  for (const Row& r : rows) {
    // Stops before pub[r.id] runs: operator[] would insert an empty string for an absent
    // identifier, and the failure would read as a wrong GUID.
    ASSERT_TRUE(pub.contains(r.id)) << r.id;
    EXPECT_EQ(r.constant.String(), pub[r.id]) << r.id;
    EXPECT_EQ(r.table.String(), pub[r.id]) << r.id;
  }
}

}  // namespace keys_test
}  // namespace numir::windowswfp
