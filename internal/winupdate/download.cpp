/*
 * Fetches the update manifest and the installer over HTTPS, both through get(), which follows
 * redirects itself so that each new address passes the caller's rule before it is requested.
 * FetchManifest reads a bounded body into memory and hands it to the parser. Download streams the
 * body to a part file, hashes it on the way and renames the file to its digest. One time limit
 * spans the redirects and a streamed body, because the answer carries the timed context along. The
 * announced size is an upper bound in Download, not an exact length.
 */
#include <charconv>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/winupdate/url_internal.h"
#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {

using base::Errorf;
using base::Fail;

namespace {

// Other 3xx codes, such as 304, are not followed; get() reports them as a failed answer, as it
// does a redirect without a Location.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

base::http::URL RequestURL(const ParsedURL& u, std::string_view address) {
  base::http::URL out;
  out.scheme = "https";
  out.host = u.host;
  // The request target as written: the address after its authority.
  std::string_view raw = address.substr(address.find("//") + 2);
  size_t slash = raw.find('/');
  out.path = slash == std::string_view::npos ? "/" : std::string(raw.substr(slash));
  return out;
}

}  // namespace

// Returns 0 at the end of the body. Without a stream it copies from memory: a 10-byte body read
// with a 4-byte buffer gives 4, 4, 2, then 0. Offset never passes the body's size, so the
// subtraction cannot wrap.
base::Result<size_t> Answer::Read(std::span<uint8_t> buf) {
  if (Response.stream) return Response.stream->Read(buf);
  size_t n = std::min(buf.size(), Response.body.size() - Offset);
  if (n > 0) std::memcpy(buf.data(), Response.body.data() + Offset, n);
  Offset += n;
  return n;
}

void Answer::Close() {
  if (Response.stream) {
    // Closing an answer we stop reading has nothing left to report.
    (void)Response.stream->Close();
    // Dropping the stream makes a second Close do nothing.
    Response.stream.reset();
  }
}

// Returns an answer with status 200 and its body unread; the caller closes it. A null client means
// the default transport and the given timeout, and a client with a zero Timeout keeps the given
// one too.
base::Result<std::unique_ptr<Answer>> get(const base::Context& ctx, const Client* client,
                                          std::string_view address, const RedirectRule& rule,
                                          base::Duration timeout) {
  std::shared_ptr<base::http::RoundTripper> transport = DefaultTransport();
  base::Duration limit = timeout;
  if (client) {
    if (client->Transport) transport = client->Transport;
    if (client->Timeout != base::Duration{}) limit = client->Timeout;
  }
  // Set once, before the loop, so all hops share it: of 30 seconds, a redirect that took 20 leaves
  // 10 for the rest.
  auto timed = base::WithTimeout(ctx, limit);
  // Kept so that a bad status is reported under the host first asked, even when a redirect's
  // target gave it.
  NUMIR_TRY(ParsedURL first, ParseUpdateURL(address));
  std::string current(address);
  for (int followed = 0;; ++followed) {
    NUMIR_TRY(ParsedURL u, ParseUpdateURL(current));
    base::http::Request req;
    req.method = "GET";
    req.url = RequestURL(u, current);
    req.header.Set("User-Agent", std::string(kUserAgent));
    req.ctx = timed.ctx;
    NUMIR_TRY(base::http::Response resp, transport->RoundTrip(req));
    auto answer = std::make_unique<Answer>();
    answer->Response = std::move(resp);
    int code = answer->Response.status_code;
    if (IsRedirect(code) && answer->Response.header.Has("Location")) {
      answer->Close();
      // With a maximum of 3, say, the fourth redirect is refused, after four requests.
      if (followed >= kMaxRedirects) return Fail(base::NewError("too many redirects"));
      NUMIR_TRY(std::string next, ResolveReference(current, answer->Response.header.Get("Location")));
      // The rule judges the resolved address, so a relative Location is checked in full, before
      // anything is sent to it.
      if (auto st = rule(next); !st) return Fail(Errorf("redirect refused: %w", st.error()));
      current = std::move(next);
      continue;
    }
    if (code != 200) {
      answer->Close();
      return Fail(Errorf("%s answered %s", first.hostname, answer->Response.status));
    }
    // The time-out covers the body too: the answer keeps its context alive.
    struct Held : base::http::Body {
      std::shared_ptr<base::http::Body> inner;
      base::CancelableContext timed;
      base::Result<size_t> Read(std::span<uint8_t> buf) override {
        // Checked before each read, so a body that trickles in still ends once the limit has
        // passed.
        if (auto err = timed.ctx.Err()) return Fail(err);
        return inner->Read(buf);
      }
      base::Status Close() override {
        timed.cancel();
        return inner->Close();
      }
    };
    // A body already in memory needs no wrapper: nothing is left to wait for.
    if (answer->Response.stream) {
      auto held = std::make_shared<Held>();
      held->inner = std::move(answer->Response.stream);
      held->timed = timed;
      answer->Response.stream = held;
    }
    return answer;
  }
}

base::Result<Manifest> FetchManifest(const base::Context& ctx, const Client* client,
                                     std::string_view address) {
  // get() applies the rule to redirect targets only, so the first address is checked here.
  NUMIR_TRY_STATUS(checkManifestURL(address));
  NUMIR_TRY(auto answer, get(ctx, client, address, checkManifestURL, 30 * base::Second));
  std::string body;
  uint8_t buf[16384];
  // Reads up to one byte past kMaxManifest, so an oversized body reaches the parser visibly too
  // long instead of cut to the limit.
  while (static_cast<int64_t>(body.size()) < kMaxManifest + 1) {
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(kMaxManifest + 1) - body.size());
    auto n = answer->Read(std::span<uint8_t>(buf, want));
    if (!n) {
      answer->Close();
      return Fail(Errorf("reading latest.json: %w", n.error()));
    }
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
  answer->Close();
  return ParseManifest(body);
}

// Returns the path of the finished file, named by its SHA-256 in hex. On failure the part file is
// removed on the way out.
base::Result<std::string> Download(const base::Context& ctx, const Client* client,
                                   std::string_view address, std::string_view folder,
                                   int64_t announced_size) {
  NUMIR_TRY_STATUS(CheckURL(address));
  NUMIR_TRY_STATUS(base::MkdirAll(folder, 0700));
  NUMIR_TRY(auto answer, get(ctx, client, address, CheckURL, 15 * base::Minute));
  struct CloseAnswer {
    Answer& a;
    ~CloseAnswer() { a.Close(); }
  } close_answer{*answer};

  // Zero, negative or too large an announced size falls back to kMaxInstaller; 5000, if within it,
  // becomes the limit itself.
  int64_t limit = (announced_size >= 1 && announced_size <= kMaxInstaller) ? announced_size : kMaxInstaller;
  std::string length = answer->Response.header.Get("Content-Length");
  if (!length.empty()) {
    // An early refusal only. A length that does not parse whole, such as "12abc", is ignored, and
    // the count in the read loop still holds the limit.
    int64_t n = -1;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size() && n > limit) {
      return Fail(Errorf("server announces %d bytes, more than %d", n, limit));
    }
  }

  NUMIR_TRY(base::TempFile part, base::CreateTemp(folder, "download-*.part"));
  bool keep = false;
  // Holds keep by reference, so it sees the value at return time. The file is closed before it is
  // removed, since Windows may refuse to delete an open one.
  struct Cleanup {
    base::TempFile& t;
    bool& keep;
    ~Cleanup() {
      if (keep) return;
      if (t.file.is_open()) (void)t.file.Close();  // the part file goes anyway
      (void)base::Remove(t.path);                  // nothing better to do with a failure here
    }
  } cleanup{part, keep};

  base::Sha256Hasher hasher;
  int64_t got = 0;
  std::vector<uint8_t> buf(64 * 1024);
  // Asks for one byte beyond the limit to tell "exactly full" from "too long": with a limit of
  // 100, a body of 100 ends on a read of 0, while a longer one brings got to 101 and fails below.
  while (got <= limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - got));
    auto n = answer->Read(std::span<uint8_t>(buf.data(), want));
    if (!n) return Fail(Errorf("downloading: %w", n.error()));
    if (*n == 0) break;
    std::span<const uint8_t> chunk(buf.data(), *n);
    if (auto st = part.file.Write(chunk); !st) return Fail(Errorf("downloading: %w", st.error()));
    hasher.Write(chunk);
    got += static_cast<int64_t>(*n);
  }
  if (got > limit) return Fail(Errorf("server sent more than %d bytes", limit));
  // Synced and closed before the rename, so the name that states the digest is given only to data
  // already written out.
  NUMIR_TRY_STATUS(part.file.Sync());
  NUMIR_TRY_STATUS(part.file.Close());

  auto digest = hasher.Sum();
  std::string final_path = base::Join(folder, base::HexEncode(std::span<const uint8_t>(digest)) + ".exe");
  if (auto st = base::Rename(part.path, final_path); !st) {
    if (!base::Stat(final_path)) return Fail(st.error());
    // A file of that name holds the same bytes: its name is their digest.
  } else {
    // Set only when the rename moved the part file away. If the final file was there already, keep
    // stays false and the spare part is removed.
    keep = true;
  }
  return final_path;
}

}  // namespace numir::winupdate
