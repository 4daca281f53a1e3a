// The split-policy overlay: fetched from the issuer doors, and from the document mirrors
// when no door can serve it, only when it differs from the revision the device holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/docdoor.h"
#include "internal/signing/signing.h"

namespace numir::clientflow {

inline constexpr size_t kMaxPolicyAnswer = 262144;
inline const base::Error ErrPolicyCurrent = base::NewError("the split policy the device holds is the one published");
inline const base::Error ErrPolicyNotPublished = base::NewError("no NUMIR server publishes a split policy yet");
inline const base::Error ErrPolicyNoDoor =
    base::NewError("this build carries no door it may fetch the split policy through");

struct PolicyOverlay {
  std::string Body;     // the artifact as served
  std::string Rev;      // from the artifact's header
  base::Time SignedAt;  // of its detached signature
  std::string Sig;      // that signature as served, for a holder that verifies it again later
};

// The built-in trust stores, parsed on every call.
base::Result<signing::TrustStore> policyTrust();
base::Result<signing::TrustStore> noticeTrust();
// Test seam: replaces the built-in trust store's JSON; nullopt restores it.
void setPolicyTrustForTest(std::optional<std::string> json);
void setNoticeTrustForTest(std::optional<std::string> json);
// The built-in texts themselves.
std::string_view builtinPolicyTrust();
std::string_view builtinNoticeTrust();

struct policyGet {
  std::string body;
  int status = 0;
  base::Error err;
};
// One GET of "<door URL><path>", with If-None-Match "<held revision>" when one is held.
policyGet policyGetIfNewer(const base::Context& ctx, const docDoor& client, std::string_view path,
                           std::string_view held_rev, const door::Door& d);

}  // namespace numir::clientflow
