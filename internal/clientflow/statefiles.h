// The state directory's JSON files: one reader and one writer, used by every record kept
// there. Each file keeps the layout it has always had on disk.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"

namespace numir::clientflow {

// Reads the whole file and decodes it into out; members out does not know are ignored.
// text, when given, receives the bytes read.
template <class T>
base::Status readJSON(std::string_view path, T& out, std::string* text = nullptr) {
  NUMIR_TRY(std::string bytes, base::ReadFile(path));
  NUMIR_TRY_STATUS(base::json::Unmarshal(bytes, out));
  if (text != nullptr) *text = std::move(bytes);
  return base::Ok();
}

struct jsonWrite {
  // Indented by two spaces with one final line feed, else compact with none.
  bool indented = true;
  // The directory created 0700 and made private when missing; the notes written without
  // that step (walk-failed.json, issuer-busy.json, clock.json) fail in a missing one.
  bool makeDir = true;
};

// Writes text, mode 0600, through the durable writer: a uniquely named temporary, a
// per-path lock and a write-through replace, so concurrent writers of one path never
// interleave and a reader sees the old file or the new one.
base::Status writeStateText(std::string_view path, std::string_view text, bool make_dir);

// Writes value as JSON as how says.
template <class T>
base::Status writeJSONPrivate(std::string_view path, const T& value, jsonWrite how = {}) {
  NUMIR_TRY(std::string text, how.indented ? base::json::MarshalIndent(value, "", "  ", /*final_newline=*/true)
                                           : base::json::Marshal(value));
  return writeStateText(path, text, how.makeDir);
}

}  // namespace numir::clientflow
