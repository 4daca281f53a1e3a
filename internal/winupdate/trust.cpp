/*
 * Turns numeric results of the Windows trust check and launch into errors a user can read, and
 * prepares the path for the shell. runTrust receives the actual call as a function, decides
 * whether a second attempt is due and passes final failure codes to trustError. The launch helpers
 * are independent of it and keep no state.
 */
#include "internal/base/format.h"
#include "internal/winupdate/trust_internal.h"
#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {

using base::Errorf;

namespace {
constexpr uint32_t kCacheOnlyURL = 0x1000;  // WTD_CACHE_ONLY_URL_RETRIEVAL
}

base::Result<bool> runTrust(bool cache_only, const TrustCall& call) {
  const uint32_t cache = cache_only ? kCacheOnlyURL : 0;
  // Chain revocation without the root, MD2/MD4 refused.
  uint32_t first = call(kRevokeWholeChain, 0x2080 | cache);
  // The value tells whether revocation was checked: true from this first call, false from the
  // fallback. Both count as success, so a caller who cares must read the value too.
  if (first == 0) return true;
  if (first == 0x80092012 || first == 0x80092013 || first == 0x800B010E) {
    // The revocation server is out of reach: trust without it, reported as unchecked.
    uint32_t second = call(kRevokeNone, 0x2010 | cache);
    if (second == 0) return false;
    return base::Fail(trustError(second));
  }
  return base::Fail(trustError(first));
}

base::Error trustError(uint32_t code) {
  // These two codes wrap ErrNotSigned, so callers can recognise an unsigned file; the codes below
  // yield only text.
  switch (code) {
    case 0x800B0003:
      return Errorf("%w: it is not a Windows program that can carry a signature (0x%08X)", ErrNotSigned, code);
    case 0x800B0100:
      return Errorf("%w (0x%08X)", ErrNotSigned, code);
    default:
      break;
  }
  std::string_view text = "Windows did not accept the signature";
  switch (code) {
    case 0x80096010: text = "the file was changed after it was signed"; break;
    case 0x800B010C: text = "the signing certificate has been revoked"; break;
    case 0x800B0101: text = "the signing certificate has expired and no valid timestamp covers the signature"; break;
    case 0x800B0109: text = "the signing certificate does not lead to a root this computer trusts"; break;
    case 0x800B010A: text = "the signing certificate chain could not be built"; break;
    case 0x800B0111: text = "the signing certificate is explicitly distrusted on this computer"; break;
    case 0x80096003: text = "the timestamp countersignature is invalid"; break;
    case 0x800B0110: text = "the certificate is not a code-signing certificate"; break;
    default: break;
  }
  return Errorf("%s (0x%08X)", text, code);
}

std::string launchPath(std::string_view p) {
  // Must come before the shorter prefix, which also matches: "\\?\UNC\srv\a.exe" becomes
  // "\\srv\a.exe", not "UNC\srv\a.exe".
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(p.substr(8));
  if (p.starts_with("\\\\?\\")) return std::string(p.substr(4));
  return std::string(p);
}

base::Error launchError(uint32_t code, base::Error system) {
  return code == kErrorCancelled ? ErrPromptDeclined : system;
}

}  // namespace numir::winupdate
