/*
 * Runs fetchDiagExport against a service in memory that cuts a document into chunks of
 * kDiagChunkBytes and describes the whole document in each answer. One test expects whole exports
 * back byte for byte, one spoils a single answer or the document itself and pins the error text,
 * and one blocks a call until the fetch's own limit ends it. exportOf makes documents of an exact
 * length, so sizes can land on chunk boundaries.
 */
#include "cmd/numir-app/pages/connection_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace numir::app {
namespace connection_log_test {

using windowsipc::DiagChunk;
using windowsipc::Request;
using windowsipc::Response;

// A diagnostics document of exactly n bytes.
std::string exportOf(size_t n, std::string kind = "numir.windows.diagnostics", std::string schema = "1") {
  // The schema goes in without quotes, so a case can pass 0 or 1.5 as a JSON number. n must cover
  // head and tail, because the subtraction below is unsigned and would wrap: 200 bytes with the
  // defaults leave 200 - 61 - 2 = 137 for the padding.
  std::string head = "{\"kind\":\"" + kind + "\",\"schemaVersion\":" + schema + ",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// The service's side: the export cut into chunks; `edit` breaks an answer.
struct fakeService {
  std::string bytes;
  // Gets the chunk number that was asked for, which may differ from the index in the answer once
  // edited. Null leaves the answers as they are.
  std::function<void(int64_t asked, Response&)> edit;
  std::vector<int64_t> asked;

  Response operator()(const base::Context&, const Request& r) {
    asked.push_back(r.chunk);
    EXPECT_EQ(r.op, "diag-export");
    EXPECT_EQ(r.reason, "отчёт для поддержки");
    Response resp;
    resp.v = 1;
    resp.ok = true;
    DiagChunk c;
    c.index = r.chunk;
    c.size = int64_t(bytes.size());
    // Rounds up: 24577 bytes give (24577 + 24575) / 24576 = 2 chunks.
    c.count = (c.size + kDiagChunkBytes - 1) / kDiagChunkBytes;
    // The digest is of the whole export, so it is the same in each answer and a change between
    // chunks shows.
    c.sha256 = base::HexEncode(base::Sha256(std::string_view(bytes)));
    size_t from = size_t(r.chunk * kDiagChunkBytes);
    // substr throws when it starts past the end, hence the test; the last chunk is cut short by
    // substr itself.
    if (from < bytes.size()) c.data = base::Base64Std.Encode(std::string_view(bytes).substr(from, size_t(kDiagChunkBytes)));
    resp.diag = c;
    // Runs last, so that it can override any field or drop diag altogether.
    if (edit) edit(r.chunk, resp);
    return resp;
  }
};

base::Result<std::string> fetch(fakeService& s) {
  // The service is captured by reference: passed by value, it would be copied into the
  // std::function and the test's `asked` would stay empty.
  return fetchDiagExport(base::Background(), [&](const base::Context& c, const Request& r) { return s(c, r); });
}

TEST(DiagExport, WholeExportsOfOneToAHundredAndTwentyEightChunks) {
  // One chunk, then two with a single byte in the second, then exactly kDiagMaxChunks full ones.
  for (size_t n : {size_t(200), size_t(kDiagChunkBytes + 1), size_t(128 * kDiagChunkBytes)}) {
    fakeService s{exportOf(n)};
    auto r = fetch(s);
    ASSERT_TRUE(r) << n << ": " << r.error().message();
    EXPECT_EQ(*r, s.bytes);
    // Each chunk is asked for once, with no extra request to learn the count.
    EXPECT_EQ(s.asked.size(), (n + size_t(kDiagChunkBytes) - 1) / size_t(kDiagChunkBytes));
  }
}

TEST(DiagExport, EveryBrokenAnswerIsRefusedWithItsText) {
  // Exactly two full chunks, so a case can spoil either the first answer or a later one.
  const std::string two = exportOf(2 * kDiagChunkBytes);
  struct Case {
    std::string name;
    std::string bytes;
    std::function<void(int64_t, Response&)> edit;
    std::string want;
  };
  auto at = [](int64_t chunk, std::function<void(Response&)> f) {
    return [chunk, f](int64_t asked, Response& r) {
      if (asked == chunk) f(r);
    };
  };
  // These 200,000 bytes arrive intact with a matching size and digest, so only the check of the
  // document can refuse them, and it must do so without running out of stack.
  std::string nested(100000, '[');
  nested += std::string(100000, ']');
  Case cases[] = {
      {"not ok", two, at(1, [](Response& r) { r.ok = false; }),
       "diagnostics: the service did not hand over the connection log"},
      {"no diag", two, at(0, [](Response& r) { r.diag.reset(); }),
       "diagnostics: the service did not hand over the connection log"},
      {"a failed call", two, at(0, [](Response& r) { r = Response{}; }),
       "diagnostics: the service did not hand over the connection log"},
      {"count 0", two, at(0, [](Response& r) { r.diag->count = 0; }), "diagnostics: an export of 49152 bytes in 0 chunks"},
      {"count 129", two, at(0, [](Response& r) { r.diag->count = 129; }),
       "diagnostics: an export of 49152 bytes in 129 chunks"},
      {"size 0", two, at(0, [](Response& r) { r.diag->size = 0; }), "diagnostics: an export of 0 bytes in 2 chunks"},
      {"size above the chunks", two, at(0, [](Response& r) { r.diag->size = 49153; }),
       "diagnostics: an export of 49153 bytes in 2 chunks"},
      {"a short digest", two, at(0, [](Response& r) { r.diag->sha256.pop_back(); }),
       "diagnostics: an export of 49152 bytes in 2 chunks"},
      {"the count changed", two, at(1, [](Response& r) { r.diag->count = 3; }),
       "diagnostics: the export changed while it was fetched"},
      {"the digest changed", two, at(1, [](Response& r) { r.diag->sha256[0] ^= 1; }),
       "diagnostics: the export changed while it was fetched"},
      {"chunk 0 repeated", two, at(1, [](Response& r) { r.diag->index = 0; }), "diagnostics: chunk 0 came for 1"},
      {"not Base64", two, at(1, [](Response& r) { r.diag->data = "!!!!"; }), "diagnostics: chunk 1 is not a chunk"},
      {"one byte over a chunk", two,
       at(0, [](Response& r) { r.diag->data = base::Base64Std.Encode(std::string(size_t(kDiagChunkBytes + 1), 'x')); }),
       "diagnostics: chunk 0 is not a chunk"},
      {"a chunk short", two, at(1, [](Response& r) { r.diag->data = base::Base64Std.Encode(std::string("x")); }),
       "diagnostics: 24577 bytes of 49152"},
      {"an upper-case digest", two,
       [](int64_t, Response& r) {
         // All answers change alike, so the digest does not seem to change between chunks; the
         // refusal comes from the final comparison, which tells letter cases apart.
         for (char& c : r.diag->sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
       },
       "diagnostics: the export does not match its SHA-256"},
      {"a kind in other letter case", exportOf(300, "Numir.windows.diagnostics"), nullptr,
       "diagnostics: what came is not the connection log"},
      {"schema 0", exportOf(300, "numir.windows.diagnostics", "0"), nullptr,
       "diagnostics: what came is not the connection log"},
      {"schema not an integer", exportOf(300, "numir.windows.diagnostics", "1.5"), nullptr,
       "diagnostics: what came is not the connection log"},
      {"nested 100,000 deep", nested, nullptr, "diagnostics: what came is not the connection log"},
  };
  for (const auto& c : cases) {
    fakeService s{c.bytes, c.edit};
    auto r = fetch(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(DiagExport, AStallingPipeIsLeftAfterTheLimit) {
  fakeService s{exportOf(3 * kDiagChunkBytes)};
  auto call = [&](const base::Context& ctx, const Request& r) {
    if (r.chunk == 2) {
      // Blocks as a service that never answers, until the caller gives up.
      ctx.Done().Wait();
      // The all-zero response has ok false, which gives the same text as a refusal by the service.
      return Response{};
    }
    return s(ctx, r);
  };
  auto start = std::chrono::steady_clock::now();
  // The background context never ends by itself, so only this limit can release the wait on chunk
  // 2.
  auto r = fetchDiagExport(base::Background(), call, 300 * base::Millisecond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "diagnostics: the service did not hand over the connection log");
  // Loose enough for a slow machine, yet far below the default limit of 120 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace connection_log_test
}  // namespace numir::app
