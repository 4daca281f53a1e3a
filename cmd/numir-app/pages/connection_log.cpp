/*
 * Fetches the connection log from the service in chunks and returns its text once the whole of it
 * has been verified. Chunk 0 fixes the count, size and SHA-256 that later chunks must repeat; the
 * joined bytes are then checked for length, hash and the expected kind of JSON document. A failure
 * at any step returns an error and drops what was collected.
 */
#include "cmd/numir-app/pages/connection_log.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace numir::app {

base::Result<std::string> fetchDiagExport(const base::Context& ctx, const diagCall& call, base::Duration limit) {
  const base::Error not_handed = base::NewError("diagnostics: the service did not hand over the connection log");
  std::string out;
  windowsipc::DiagChunk first;
  // Set once chunk 0 is asked for: the later chunks share its deadline.
  base::CancelableContext bounded;
  // Enough to ask for chunk 0, whose answer sets the real number.
  int64_t count = 1;
  for (int64_t i = 0; i < count; ++i) {
    if (ctx.IsDone()) return base::Fail(not_handed);
    if (i == 0) bounded = base::WithTimeout(ctx, limit);
    if (bounded.ctx.IsDone()) return base::Fail(not_handed);
    windowsipc::Request req;
    req.op = "diag-export";
    req.reason = std::string(kDiagReason);
    req.chunk = i;
    windowsipc::Response resp = call(bounded.ctx, req);
    if (!resp.ok || !resp.diag) return base::Fail(not_handed);
    const windowsipc::DiagChunk& c = *resp.diag;
    if (i == 0) {
      // The count is bounded before it is multiplied, and size must fit that many chunks, so the
      // reserve below is bounded as well.
      if (c.count < 1 || c.count > kDiagMaxChunks || c.size <= 0 || c.size > c.count * kDiagChunkBytes ||
          c.sha256.size() != 64)
        return base::Fail(base::Errorf("diagnostics: an export of %d bytes in %d chunks", c.size, c.count));
      // Copied, because c refers into the response of this pass and later passes compare against
      // it.
      first = c;
      count = c.count;
      out.reserve(size_t(c.size));
    } else if (c.count != first.count || c.size != first.size || c.sha256 != first.sha256) {
      return base::Fail(base::NewError("diagnostics: the export changed while it was fetched"));
    }
    if (c.index != i) return base::Fail(base::Errorf("diagnostics: chunk %d came for %d", c.index, i));
    // A chunk's text is at most 32,768 Base64 characters; anything longer cannot be one.
    auto bytes = c.data.size() > size_t(kDiagChunkBytes / 3 * 4 + 4) ? base::Result<base::Bytes>(base::Fail(base::ErrBase64Corrupt))
                                                                      : base::Base64Std.Decode(c.data);
    if (!bytes || int64_t(bytes->size()) > kDiagChunkBytes)
      return base::Fail(base::Errorf("diagnostics: chunk %d is not a chunk", i));
    // Tested before appending, so out cannot grow past the announced size.
    if (int64_t(out.size() + bytes->size()) > first.size)
      return base::Fail(base::Errorf("diagnostics: %d bytes of %d", int64_t(out.size() + bytes->size()), first.size));
    out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  // Chunks may be shorter than the limit, so a complete set can still add up to too little.
  if (int64_t(out.size()) != first.size)
    return base::Fail(base::Errorf("diagnostics: %d bytes of %d", int64_t(out.size()), first.size));
  // Covers the joined bytes, which also catches changed content of the right length.
  if (base::HexEncode(base::Sha256(std::string_view(out))) != first.sha256)
    return base::Fail(base::NewError("diagnostics: the export does not match its SHA-256"));
  const base::Error not_log = base::NewError("diagnostics: what came is not the connection log");
  auto doc = base::json::Parse(out);
  if (!doc || !doc->is_object()) return base::Fail(not_log);
  const auto* kind = doc->Find("kind");
  const auto* schema = doc->Find("schemaVersion");
  if (!kind || !kind->is_string() || kind->text() != kDiagKind || !schema || !schema->is_number())
    return base::Fail(not_log);
  // The version must convert to an integer above 0; no upper limit is set, so newer schemas pass.
  auto sv = schema->Int64();
  if (!sv || *sv <= 0) return base::Fail(not_log);
  // Returns the bytes as received, not a rewritten form of the parsed document, so they still
  // match the hash.
  return out;
}

}  // namespace numir::app
