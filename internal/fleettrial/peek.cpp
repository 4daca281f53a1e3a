// The read-only resolution: answers only where Resolve would have nothing to write.
#include "internal/fleettrial/fleettrial.h"
#include "internal/fleettrial/internal.h"

namespace numir::fleettrial {

base::Result<PeekResult> Peek(Deps d) {
  NUMIR_TRY_STATUS(detail::Validate(d));
  const fleet::ClientState& st = *d.State;
  // Each clause is a write still due: an expired trial, a staged document with no trial, a staged
  // trial whose document is gone or has another digest, or an unfinished proof. One is enough to
  // give back the default result.
  const bool needs_bookkeeping =
      st.TrialExpired(d.Now) || (!st.Trial && d.Staged != nullptr) ||
      (st.Trial && st.Trial->Staged && (d.Staged == nullptr || d.Staged->Digest() != st.Trial->Staged->Digest)) ||
      detail::UnfinishedProof(d).has_value();
  if (needs_bookkeeping) return PeekResult{};

  Resolution res;
  if (st.Trial) {
    if (auto c = Candidate(d)) {
      // Copied first, because the next line moves the candidate away and the note still needs the
      // number.
      const uint64_t revision = c->Document->Revision;
      detail::Use(res, std::move(*c), SourceCandidate, true);
      detail::Note(d, res, "continuing the trial of fleet revision %d from durable state (read only)", revision);
    }
  }
  // Also reached when a trial exists but Candidate yields nothing. If Recall fails too, the result
  // still goes back flagged true, with only a note in place of a document.
  if (!res.Verified) {
    auto proved = Recall(d);
    if (!proved) {
      detail::Note(d, res, "the confirmed fleet document is no longer usable: %s", proved.error().message());
    } else {
      detail::Use(res, std::move(*proved), detail::ProvedSource(st), false);
    }
  }
  return PeekResult{std::move(res), true};
}

}  // namespace numir::fleettrial
