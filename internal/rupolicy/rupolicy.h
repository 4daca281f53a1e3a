// The routing overlay at fetch time: the size and line caps, the header digest of the
// body and the detached signature over the whole artifact; and the header's metadata,
// which is only reported, never acted on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/signing/signing.h"

namespace numir::rupolicy {

inline constexpr size_t kMaxArtifactBytes = 262144;
inline constexpr size_t kMaxBodyLines = 4000;

inline const base::Error ErrEmptyArtifact = base::NewError("empty artifact");
inline const base::Error ErrHeaderDigest =
    base::NewError("header sha256 does not match the body; a phone would refuse this and so does this relay");

struct OverlayMeta {
  std::string Rev;      // "unversioned" when absent
  std::string SHA256;   // lower-cased
  int64_t Schema = 1;   // 1 when absent, unreadable or not above 0
  base::Time Generated;  // UTC; zero when absent or unreadable
  base::Time Expires;
  std::string Prev;     // lower-cased
  int64_t Rollout = 100;  // 100 when absent, unreadable or outside 0..100
  std::string Key;
};

struct CheckResult {
  signing::Signature Sig;
  std::string Rev;
};

// The fetch-time check: caps, header digest, then the signature against the store at the
// given time. An absent store refuses the artifact.
base::Result<CheckResult> Check(std::string_view artifact, std::string_view signature,
                                const signing::TrustStore* store, base::Time now);

OverlayMeta ParseMeta(std::string_view artifact);
// The header's key=value tokens, a later key replacing an earlier one.
std::map<std::string, std::string> HeaderTokens(std::string_view artifact);
// The revision of the first usable "rev" token, or "unversioned".
std::string RevOf(std::string_view artifact);
// The body: every line that is not a comment, trailing CRs dropped, joined with LF, trimmed.
std::string Body(std::string_view artifact);
// Whether the header holds "sha256=" and 64 hexadecimal digits equal to the body's digest.
bool HeaderOK(std::string_view artifact);
// The first line that begins with '#', or "".
std::string header(std::string_view artifact);
// RFC 3339 with or without a fraction, in UTC; the zero time when it does not read.
base::Time parseTime(std::string_view text);

}  // namespace numir::rupolicy
