/*
 * Takes the new content from fill through flush and close to the rename, and stops at the first
 * failure that counts for the given Flush.
 */
#include "internal/diagjournal/replace.h"

#include "internal/durable/durable.h"

namespace numir::diagjournal {

base::Status replaceThroughTemp(const std::string& path, Flush flush,
                                const std::function<base::Status(base::File&)>& fill) {
  const std::string tmp = path + ".tmp";
  NUMIR_TRY(base::File f, base::OpenFile(tmp, base::kOpenWrite | base::kOpenCreate | base::kOpenTruncate, 0600));
  auto discard = [&](base::Error err) -> base::Status {
    // Closed before the removal, since Windows can refuse to delete an open file; errors here are
    // dropped so that the caller gets err.
    if (f.is_open()) (void)f.Close();
    (void)base::Remove(tmp);
    return base::Fail(std::move(err));
  };
  if (auto st = fill(f); !st) return discard(st.error());
  if (auto st = f.Sync(); !st && flush == Flush::kRequired) return discard(st.error());
  if (auto st = f.Close(); !st) return discard(st.error());
  durable::Result moved = durable::ReplaceWith(tmp, path);
  const bool done = flush == Flush::kRequired ? moved.Outcome.Durable() : moved.Outcome.Replaced();
  if (!done) return base::Fail(moved.Err);
  return base::Ok();
}

}  // namespace numir::diagjournal
