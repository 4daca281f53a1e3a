// The parts of the Authenticode check and the launch that need no Windows call: the order of
// the trust calls, the trust errors' texts and the path the shell is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace numir::winupdate {

inline constexpr uint32_t kRevokeNone = 0;       // WTD_REVOKE_NONE
inline constexpr uint32_t kRevokeWholeChain = 1;  // WTD_REVOKE_WHOLECHAIN
inline constexpr uint32_t kSignerInfoMin = 136;   // sizeof(CMSG_SIGNER_INFO) on 64-bit Windows
inline constexpr uint32_t kErrorCancelled = 1223;

// One trust call with the revocation mode and the provider flags; its result code.
using TrustCall = std::function<uint32_t(uint32_t revoke, uint32_t flags)>;
// Whether the chain's revocation was checked, or the trust error.
base::Result<bool> runTrust(bool cache_only, const TrustCall& call);
base::Error trustError(uint32_t code);
// A final path without the long-path prefix; "\\?\UNC\" becomes "\\".
std::string launchPath(std::string_view final_path);
// The file at path itself, a link not followed: its size and whether it is a regular file.
struct Examined {
  int64_t Size = 0;
  bool Regular = false;
};
base::Result<Examined> examineFile(std::string_view path);

// The shell's failure to start the installer: 1223 is the declined prompt.
base::Error launchError(uint32_t code, base::Error system);

}  // namespace numir::winupdate
