// The stand-in's committed filters as an nftables table, so that a laboratory machine enforces
// what the service installed: one rule per filter, with a counter and the filter's name, in the
// order the stand-in's classifier arbitrates them; neighbours with one verdict that differ only
// in one address expression share a rule (a set of their addresses, the first one's name).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/windowswfp/fakefwp/fakefwp.h"

namespace numir::windowswfp::fakefwp {

struct NftNames {
  std::string table = "numir_lab";
  // The interface of a LUID; empty: unknown, and a filter naming it never matches.
  std::function<std::string(uint64_t luid)> ifname;
  // The account whose sockets an application id stands for; none: a filter naming it never
  // matches (this system knows an application only by the account running it).
  std::function<std::optional<uint32_t>(const std::vector<uint8_t>& app_id)> uid;
};

// An `nft -f` script that replaces the table whole. Each sublayer is a chain, entered in the
// classifier's order: a block drops, a permit that clears the action right accepts, any other
// permit returns to the next sublayer. The connect layers judge every packet a socket sends;
// the receive/accept layers judge what arrives outside a connection already made.
std::string NftMirror(const std::vector<FakeFilter>& filters, const std::vector<FakeSubLayer>& sublayers,
                      const NftNames& names);

}  // namespace numir::windowswfp::fakefwp
