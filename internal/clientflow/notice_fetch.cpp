/*
 * Asks the mirrors in order for a signed notice newer than the one the device holds. The first
 * mirror that settles the question ends the loop: with a 304, with a verified notice at least as
 * new as the held one, or with a notice that fails verification for a reason other than expiry.
 * Otherwise the next mirror is tried, and the lines after the loop decide from what was
 * remembered.
 */
#include "internal/clientflow/notice_fetch.h"

#include "internal/clientflow/client.h"
#include "internal/clientflow/mirror.h"
#include "internal/clientflow/policy.h"
#include "internal/docmirror/docmirror.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;

base::Result<NoticeResult> Client::FetchNoticeIfNewer(const base::Context& ctx, std::string_view held_etag,
                                                      base::Time held_issued_at) {
  NUMIR_TRY(signing::TrustStore trust, noticeTrust());
  const std::vector<namedMirror> mirrors = docMirrors();
  if (mirrors.empty()) return Fail(docmirror::ErrNoMirror);
  base::Error last;
  bool older = false;
  for (size_t i = 0; i < mirrors.size(); ++i) {
    const namedMirror& m = mirrors[i];
    // Only the first mirror can have served the held ETag.
    auto got = m.M->FetchNotice(ctx, mirrorEnv(), i == 0 ? held_etag : std::string_view());
    if (!got) {
      if (base::Is(got.error(), docmirror::ErrNotPublished)) continue;
      last = Errorf("mirror %s: %w", m.Name, got.error());
      logf("notice: mirror %s could not serve it: %v", m.Name, got.error());
      continue;
    }
    if (got->NotModified) {
      logf("notice: current at mirror %s (304)", m.Name);
      return NoticeResult{"same", std::nullopt, std::string(held_etag), m.Name};
    }
    auto checked = notice::Check(got->Body, got->Sig, &trust, now());
    if (!checked) {
      // Another mirror may hold a current notice, so the loop goes on. Neither last nor older is
      // set, so expired copies alone end in "none".
      if (base::Is(checked.error(), notice::ErrExpired)) {
        logf("notice: mirror %s holds an expired notice: %v", m.Name, checked.error());
        continue;
      }
      return Fail(Errorf("mirror %s served a notice that does not verify: %w", m.Name, checked.error()));
    }
    const base::Time issued = checked->Doc.IssuedAt;
    // A zero time leaves nothing to compare with, and any verified notice is then new.
    if (!held_issued_at.IsZero()) {
      if (issued.Before(held_issued_at)) {
        logf("notice: mirror %s serves issuedAt %s, older than this device's %s — refused", m.Name,
             issued.UTC().FormatRFC3339(), held_issued_at.UTC().FormatRFC3339());
        older = true;
        continue;
      }
      if (issued.Equal(held_issued_at)) return NoticeResult{"same", std::nullopt, got->ETag, m.Name};
    }
    logf("notice: issuedAt %s from mirror %s (%d bytes, %d notices, key %s)", issued.UTC().FormatRFC3339(), m.Name,
         got->Body.size(), checked->Doc.Notices ? checked->Doc.Notices->size() : size_t{0}, checked->Sig.KeyID);
    return NoticeResult{"new", std::move(checked->Doc), got->ETag, m.Name};
  }
  // A failure outranks an older notice: when one mirror cannot be reached and another serves an
  // older notice, the caller gets the error and not "same".
  if (last) return Fail(Errorf("no mirror could serve the notice: %w", last));
  if (older) return NoticeResult{"same", std::nullopt, std::string(held_etag), ""};
  return NoticeResult{"none", std::nullopt, "", ""};
}

}  // namespace numir::clientflow
