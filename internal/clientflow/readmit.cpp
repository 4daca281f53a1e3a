/*
 * Keeps a note on disk of when this device was last taken back, and turns it into a countdown on a
 * profile. Writer and readers share only that file, so the countdown carries on across a restart
 * of the client.
 */
#include "internal/clientflow/readmit.h"

#include "internal/clientflow/client.h"

namespace numir::clientflow {

void Client::noteReadmission(base::Time at, std::string_view why) const {
  readmitNote n{at.UTC(), std::string(why)};
  if (auto st = writeJSONPrivate(base::Join(dir(), kReadmittedFile), n, {.indented = false}); !st) {
    logf("re-admission: the note could not be written: %v", st.error());
    return;
  }
  logf("re-admission: %s; for the next %s every node may still be receiving this device's key, and a silent rung "
       "there is not a verdict about the network",
       why, kReadmitWindow);
}

std::pair<base::Time, bool> Client::readmittedAt() const {
  readmitNote n;
  if (!readJSON(base::Join(dir(), kReadmittedFile), n) || n.At.IsZero()) return {base::Time(), false};
  return {n.At, true};
}

void Client::markReadmissionAt(clientflow::Profile& p, base::Time now) const {
  auto [at, ok] = readmittedAt();
  if (!ok || now.Before(at)) return;
  const base::Duration left = at.Add(kReadmitWindow).Sub(now);
  if (left < base::Nanosecond) return;
  // Counts past the whole second so an open window never reads as 0: 239.5 s left gives 240, and
  // 0.2 s gives 1.
  const int64_t secs = left.ns / base::Second.ns + 1;
  // A longer wait already on the profile stands.
  if (p.PeerSettling && p.PeerSettleInSec >= secs) return;
  p.PeerSettling = true;
  p.PeerSettleInSec = secs;
}

}  // namespace numir::clientflow
