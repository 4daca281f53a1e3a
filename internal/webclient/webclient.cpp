#include "internal/webclient/webclient.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>

#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/base/x509.h"
#include "internal/nheader/nheader.h"
#include "internal/nhello/nhello.h"

namespace numir::webclient {

using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

constexpr size_t kBufSize = 16384;
constexpr int64_t kRequestBytes = 4 * 1024 * 1024;

base::Time WallAfter(base::Duration d) { return base::SystemClock().Now().Add(d); }

bool RealWait(const base::Context& ctx, base::Duration d) { return !ctx.Done().WaitFor(d); }

// Go's path escaping: unreserved bytes and the sub-delimiters stay, the rest is %XX.
std::string EscapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Header white space: spaces and tabs.
std::string trimOWS(std::string_view s) { return std::string(base::Trim(s, " \t")); }

}  // namespace

std::optional<int64_t> ParseChunkSize(std::string_view line) {
  std::string_view sz = base::Trim(line.substr(0, line.find(';')), " \t");
  uint64_t n = 0;  // unsigned: from_chars takes no sign then
  auto [end, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
  if (sz.empty() || ec != std::errc() || end != sz.data() + sz.size() || n > uint64_t(INT64_MAX))
    return std::nullopt;
  return int64_t(n);
}

std::string profileFor(std::string_view fingerprint) {
  return fingerprint.empty() ? std::string("chrome_2609") : std::string(fingerprint);
}

struct httpConn {
  std::unique_ptr<ndial::Conn> tls;
  std::array<uint8_t, kBufSize> buf;
  size_t r = 0, w = 0;
  // Called before a read that may wait for the connection: nothing is left here, nor received
  // and not yet opened below.
  std::function<void()> beforeWait;

  base::Result<size_t> Read(std::span<uint8_t> out) {
    if (r == w) {
      if (beforeWait && !tls->tls().ReadReady()) beforeWait();
      NUMIR_TRY(size_t n, tls->Read(buf));
      if (n == 0) return size_t(0);
      r = 0;
      w = n;
    }
    size_t n = std::min(out.size(), w - r);
    std::memcpy(out.data(), buf.data() + r, n);
    r += n;
    return n;
  }
  // A line as a view: into the buffer where it is whole there (no copy: the chunked body
  // reads a size line per frame), else into `line`. Valid until the next read.
  base::Result<std::string_view> LineView(std::string& line) {
    if (r < w) {
      uint8_t* start = buf.data() + r;
      if (auto* nl = static_cast<uint8_t*>(std::memchr(start, '\n', w - r))) {
        std::string_view v(reinterpret_cast<char*>(start), size_t(nl - start));
        r += v.size() + 1;
        if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
        return v;
      }
    }
    NUMIR_TRY(line, ReadLine());
    return std::string_view(line);
  }
  base::Result<std::string> ReadLine() {
    std::string line;
    for (;;) {
      if (r == w) {
        if (beforeWait && !tls->tls().ReadReady()) beforeWait();
        NUMIR_TRY(size_t n, tls->Read(buf));
        if (n == 0) return Fail(base::NewError("unexpected EOF"));
        r = 0;
        w = n;
      }
      uint8_t* start = buf.data() + r;
      uint8_t* nl = static_cast<uint8_t*>(std::memchr(start, '\n', w - r));
      size_t take = nl ? size_t(nl - start) + 1 : w - r;
      line.append(reinterpret_cast<char*>(start), take);
      r += take;
      if (line.size() > 65536) return Fail(base::NewError("http: header line too long"));
      if (nl) break;
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

struct ResponseHead {
  int status = 0;
  std::map<std::string, std::string> header;  // lower-case names, first value
};

// A response body under its HTTP/1.1 framing.
class Body : public webcarrier::Reader {
 public:
  Body(httpConn& c, ResponseHead h) : c_(c), head(std::move(h)) {
    auto te = head.header.find("transfer-encoding");
    auto cl = head.header.find("content-length");
    if (te != head.header.end() && base::LowerASCII(te->second).find("chunked") != std::string::npos) {
      chunked_ = true;
    } else if (cl != head.header.end()) {
      left_ = std::strtoll(cl->second.c_str(), nullptr, 10);
      if (left_ < 0) left_ = 0;
    } else if (head.status == 204 || head.status == 304) {
      left_ = 0;
    } else {
      left_ = -1;  // until the connection closes
    }
  }
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (done_ || out.empty()) return size_t(0);
    if (chunked_) {
      if (chunkLeft_ == 0) {
        if (afterChunk_) {
          NUMIR_TRY(std::string_view crlf, c_.LineView(line_));
          if (!crlf.empty()) return Fail(base::NewError("http: malformed chunked encoding"));
          afterChunk_ = false;
        }
        NUMIR_TRY(std::string_view line, c_.LineView(line_));
        std::optional<int64_t> size = ParseChunkSize(line);
        if (!size) return Fail(base::NewError("http: malformed chunked encoding"));
        int64_t n = *size;
        if (n == 0) {
          // Trailers up to the empty line.
          for (;;) {
            NUMIR_TRY(std::string t, c_.ReadLine());
            if (t.empty()) break;
          }
          done_ = true;
          return size_t(0);
        }
        chunkLeft_ = n;
      }
      size_t want = std::min<size_t>(out.size(), size_t(chunkLeft_));
      NUMIR_TRY(size_t n, c_.Read(out.first(want)));
      if (n == 0) return Fail(base::NewError("unexpected EOF"));
      chunkLeft_ -= int64_t(n);
      if (chunkLeft_ == 0) afterChunk_ = true;
      return n;
    }
    if (left_ == 0) {
      done_ = true;
      return size_t(0);
    }
    size_t want = left_ < 0 ? out.size() : std::min<size_t>(out.size(), size_t(left_));
    NUMIR_TRY(size_t n, c_.Read(out.first(want)));
    if (n == 0) {
      if (left_ > 0) return Fail(base::NewError("unexpected EOF"));
      done_ = true;
      return size_t(0);
    }
    if (left_ > 0) left_ -= int64_t(n);
    return n;
  }
  // Reads and drops the rest, so the connection can carry the next request; a rest longer
  // than kUnreadLimit leaves the connection unfit for another.
  base::Status Finish() {
    std::array<uint8_t, 4096> sink;
    int64_t dropped = 0;
    for (;;) {
      NUMIR_TRY(size_t n, Read(sink));
      if (n == 0) return base::Ok();
      dropped += int64_t(n);
      if (dropped > kUnreadLimit) return Fail(Errorf("%w: more than %d bytes", ErrUnreadTooLong, kUnreadLimit));
    }
  }

 private:
  httpConn& c_;
  std::string line_;  // a line that came across reads

 public:
  ResponseHead head;

 private:
  bool chunked_ = false, done_ = false, afterChunk_ = false;
  int64_t left_ = 0, chunkLeft_ = 0;
};

namespace {

base::Result<ResponseHead> readHead(httpConn& c) {
  ResponseHead h;
  NUMIR_TRY(std::string status, c.ReadLine());
  if (!status.starts_with("HTTP/1.")) return Fail(Errorf("malformed HTTP response %q", status));
  size_t sp = status.find(' ');
  if (sp == std::string::npos || status.size() < sp + 4) return Fail(Errorf("malformed HTTP response %q", status));
  char* end = nullptr;
  long code = std::strtol(status.c_str() + sp + 1, &end, 10);
  if (end != status.c_str() + sp + 4) return Fail(Errorf("malformed HTTP status code %q", status.substr(sp + 1)));
  h.status = int(code);
  for (;;) {
    NUMIR_TRY(std::string line, c.ReadLine());
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return Fail(Errorf("malformed MIME header line: %s", line));
    std::string name = base::LowerASCII(trimOWS(line.substr(0, colon)));
    h.header.emplace(name, trimOWS(line.substr(colon + 1)));
  }
  // Informational answers come before the real one.
  if (h.status >= 100 && h.status < 200 && h.status != 101) return readHead(c);
  return h;
}

}  // namespace

Shim::~Shim() {
  Close();
  // The loops own the connections they use; wake them until both have ended.
  while (running_.load() > 0) {
    wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (downT_.joinable()) downT_.join();
  if (upT_.joinable()) upT_.join();
}

void Shim::wake() {
  auto now = std::chrono::steady_clock::now();
  if (down_ && down_->tls) down_->tls->SetDeadline(base::SystemClock().Now());
  if (up_ && up_->tls) up_->tls->SetDeadline(base::SystemClock().Now());
  pc_.SetReadDeadline(now);
}

void Shim::Close() {
  if (closed_.exchange(true)) return;
  if (cancel_) cancel_();
  // Wake both loops; each closes its own connection as it ends.
  wake();
  (void)pc_.Close();
}

std::string Shim::LocalAddr() const {
  base::AddrPort a = pc_.LocalAddr();
  return a.IsValid() ? a.String() : "";
}

base::Duration Shim::QuietFor() const {
  int64_t at = lastIn_.load();
  if (at == 0) return base::Duration();
  return now().Sub(base::Time::FromUnixNano(at));
}

void Shim::log(const std::string& s) const {
  if (o_.LogTo) o_.LogTo(s);
}

void Shim::observe(const std::string& stage, const base::Error& err) const {
  if (o_.Observe) o_.Observe(stage, err);
}

base::Result<std::unique_ptr<httpConn>> Shim::connect(const base::Context& ctx, bool report) {
  base::Result<base::Conn> raw;
  {
    auto dctx = o_.ConnectTimeout.ns > 0 ? base::WithTimeout(ctx, o_.ConnectTimeout) : base::WithCancel(ctx);
    raw = o_.Dial ? o_.Dial(dctx.ctx, "tcp", o_.Endpoint) : base::Dial(dctx.ctx, "tcp", o_.Endpoint);
    dctx.cancel();
  }
  if (report) observe("tcp", raw ? base::Error() : raw.error());
  if (!raw) return Fail(raw.error());
  // Each chunk is one datagram of the tunnel: one held back for the last one's
  // acknowledgement stalls the tunnel's own exchanges by the node's delayed acknowledgement.
  // A socket that refuses the option still carries, only slower.
  (void)raw->SetNoDelay(true);
  ndial::Options n;
  n.Profile = profile_;
  n.ServerName = o_.ServerName;
  n.Speaks = {"http/1.1"};
  base::Bytes pin = o_.CertSHA256, spki = o_.SPKISHA256;
  bool chain = o_.VerifyChain;
  n.VerifyPeer = [pin, spki, chain](const std::vector<tlsclient::Bytes>& certs,
                                    const std::vector<std::vector<tlsclient::Bytes>>&) -> base::Error {
    if (certs.empty()) return ErrNoCert;
    const auto& leaf = certs[0];
    auto sum = base::Sha256(leaf);
    bool ok = false;
    if (!pin.empty() && base::ConstantTimeEqual(pin, sum)) ok = true;
    if (!spki.empty()) {
      auto der = base::ParseCertFacts(leaf);
      if (!der) return Errorf("webclient: leaf will not parse: %w", der.error());
      if (base::ConstantTimeEqual(spki, base::Sha256(der->spki))) ok = true;
    }
    if (ok) return {};
    if (chain && pin.empty() && spki.empty()) return {};
    return Errorf("webclient: certificate %s matches no pin", base::HexEncode(std::span(sum.data(), 8)));
  };
  n.VerifyChain = o_.VerifyChain;
  n.MinVersion = relay::kTLS13;
  base::Conn rc = *raw;
  auto tctx = o_.TLSTimeout.ns > 0 ? base::WithTimeout(ctx, o_.TLSTimeout) : base::WithCancel(ctx);
  auto tls = ndial::Handshake(tctx.ctx, rc, std::move(n));
  tctx.cancel();
  if (!tls) {
    (void)rc.Close();
    if (report) observe("tls", tls.error());
    return Fail(tls.error());
  }
  if (report) observe("tls", base::Error());
  auto c = std::make_unique<httpConn>();
  c->tls = std::move(*tls);
  return c;
}

std::string Shim::cookie() {
  auto t = webcarrier::NewToken(sid_, o_.PSK, now());
  return t ? t->Encode() : "";
}

base::Result<std::unique_ptr<Body>> Shim::openDown(httpConn& c) {
  std::string ua(nheader::UserAgent(profile_));
  std::string head = "GET " + EscapePath(o_.Prefix + "/d") + " HTTP/1.1\r\n" + "Host: " + o_.ServerName + "\r\n" +
                     "User-Agent: " + ua + "\r\n" + "Accept: */*\r\n" + "Accept-Encoding: identity\r\n" +
                     "Accept-Language: en-US,en;q=0.9\r\n" + "Cookie: " + std::string(webcarrier::kCookieName) + "=" +
                     cookie() + "\r\n\r\n";
  ++requests_;
  NUMIR_TRY_STATUS(c.tls->Write(base::AsBytes(head)));
  NUMIR_TRY(ResponseHead h, readHead(c));
  auto body = std::make_unique<Body>(c, std::move(h));
  if (body->head.status != 200) {
    int code = body->head.status;
    (void)body->Finish();
    return Fail(Errorf("webclient: downstream answered %d", code));
  }
  std::string ct = body->head.header.count("content-type") ? body->head.header["content-type"] : "";
  if (ct != "application/octet-stream") return Fail(Errorf("webclient: downstream content-type %q", ct));
  return body;
}

void Shim::downLoop(std::unique_ptr<Body> body) {
  // The frames already read go to the engine together, in one send, just before a read that
  // needs the connection (and may wait) or once the batch is full.
  constexpr size_t kSlot = webcarrier::kMaxFrame;
  std::vector<uint8_t> slots(relay::kUplinkBatch * kSlot);
  std::array<base::UDPMessage, relay::kUplinkBatch> batch;
  // The slots go round: the one read into next is never one still queued, even when a read
  // sends the batch half-way (the batch is sent before it could come round).
  size_t queued = 0, slot = 0;
  // The clocks are read once a batch, not twice a frame: the frames between two flushes came
  // without a wait, so the first read after one stands for all of them.
  bool fresh = true;
  auto flush = [&] {
    if (queued > 0) (void)toEngine_.Send(pc_, std::span<const base::UDPMessage>(batch.data(), queued));
    queued = 0;
    fresh = true;
  };
  down_->beforeWait = flush;
  base::Duration bound = o_.AuthTimeout.ns > 0 ? o_.AuthTimeout : 10 * base::Second;
  base::Duration quiet = o_.quiet.ns > 0 ? o_.quiet : kDownQuiet;
  // The read deadline moves on with the frames, at most once per step (not one lock per frame),
  // so the stream may be silent for between quiet − step and quiet.
  base::Duration step = std::min(base::Second, quiet / 4);
  base::Clock& mono = base::SystemClock();
  std::optional<base::MonoTime> armed;
  bool carried = false;
  base::Duration pause = 200 * base::Millisecond;
  base::Error ended;
  for (;;) {
    const bool stamp = fresh;
    if (fresh) {
      fresh = false;
      base::MonoTime t = mono.Monotonic();
      if (!armed || t - *armed >= step) {
        down_->tls->SetReadDeadline(WallAfter(quiet));
        armed = t;
        // Close's wake-up may have come just before this deadline replaced its own.
        if (closed_.load()) break;
      }
    }
    auto n = webcarrier::ReadFrame(*body, std::span<uint8_t>(slots.data() + slot * kSlot, kSlot));
    if (n) {
      // A read that flushed may have waited: its frame is stamped, and the next read arms.
      if (stamp || fresh) lastIn_ = now().UnixNano();
      carried = true;
      auto peer = *n > 0 ? peer_.load() : nullptr;
      if (*n > 0) ++framesIn_;
      if (peer) {
        batch[queued].buf = std::span<uint8_t>(slots.data() + slot * kSlot, *n);
        batch[queued].addr = *peer;
        batch[queued].segment = 0;
        slot = (slot + 1) % batch.size();
        if (++queued == batch.size()) flush();
      } else {
        fresh = true;  // beats and frames dropped end no batch: each is stamped
      }
      continue;
    }
    flush();
    log(Sprintf("downstream response ended: %v (frames in=%d)", n.error(), framesIn_.load()));
    if (ctx_.IsDone() || closed_.load()) break;
    // A node that sends nothing at all, not even beats, is gone: the stream ends here.
    if (base::Is(n.error(), base::ErrDeadline)) {
      ended = Errorf("%w for %v: %w", ErrDownstreamSilent, quiet, n.error());
      break;
    }
    // The rest of the response (after a refused frame, say) is read within the bound of a
    // reopening and up to the discard limit: one that never ends, or never stops, ends the
    // stream instead of holding this loop.
    down_->tls->SetDeadline(WallAfter(bound));
    auto rest = body->Finish();
    body.reset();
    if (!rest) {
      ended = rest.error();
      break;
    }
    if (!ctx_.IsDone()) down_->tls->SetDeadline(base::Time());
    // A response that carried nothing is not followed at once: a node that ends every
    // answer straight away must not turn this loop into a hot one.
    if (!carried) {
      if (!o_.pace(ctx_, pause)) break;
      pause = std::min(pause * 2, 5 * base::Second);
    } else {
      pause = 200 * base::Millisecond;
    }
    carried = false;
    // Each reopening is bounded like the first, so a node that never answers ends the
    // stream instead of holding Up true.
    down_->tls->SetDeadline(WallAfter(bound));
    auto next = openDown(*down_);
    if (!ctx_.IsDone()) down_->tls->SetDeadline(base::Time());
    if (!next) {
      ended = next.error();
      break;
    }
    body = std::move(*next);
    armed.reset();
  }
  // Logged before Up turns false, so whoever sees it false finds the reason.
  if (ended && !closed_.load()) log(Sprintf("downstream ended: %v", ended));
  flush();
  down_->beforeWait = nullptr;
  up1_ = false;
  body.reset();
  (void)down_->tls->Close();
  --running_;
}

void Shim::upLoop() {
  // Each wake-up takes every datagram already queued on the local socket, up to a batch, and
  // their chunks leave in one write; a batch cut by the end of a request goes on in the next.
  // One byte above the largest frame per datagram, so that a longer one shows as cut.
  // Where the socket coalesces the engine's segmented runs, a slot holds a whole run (up to 64
  // datagrams); a slot's pages are touched only as far as what lands in it.
  const size_t kSlot = coalesced_ ? 65536 : webcarrier::kMaxFrame + 1;
  constexpr size_t kChunkOver = 16;
  std::vector<uint8_t> bufs(relay::kUplinkBatch * kSlot);
  std::array<base::UDPMessage, relay::kUplinkBatch> msgs;
  for (size_t i = 0; i < msgs.size(); i++) msgs[i].buf = std::span<uint8_t>(bufs.data() + i * kSlot, kSlot);
  std::vector<uint8_t> out(relay::kUplinkBatch * (kSlot + kChunkOver * (coalesced_ ? 64 : 1)));
  size_t got = 0, next = 0;
  std::string ua(nheader::UserAgent(profile_));
  std::mt19937_64 rng(std::random_device{}());
  bool live = true;
  while (live && !ctx_.IsDone() && !closed_.load()) {
    std::string head = Sprintf("POST %s/u HTTP/1.1\r\n", o_.Prefix) + Sprintf("Host: %s\r\n", o_.ServerName) +
                       Sprintf("User-Agent: %s\r\n", ua) + "Accept: */*\r\n" + "Accept-Language: en-US,en;q=0.9\r\n" +
                       "Content-Type: application/octet-stream\r\n" + "Transfer-Encoding: chunked\r\n" +
                       Sprintf("Cookie: %s=%s\r\n", std::string(webcarrier::kCookieName), cookie()) + "\r\n";
    if (auto st = up_->tls->Write(base::AsBytes(head)); !st) {
      log(Sprintf("upstream head: %v", st.error()));
      break;
    }
    ++requests_;
    base::Duration life = 15 * base::Second + base::Duration(int64_t(rng() % uint64_t(9 * base::Second.ns)));
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(life.ns);
    int64_t bytes = 0;
    for (;;) {
      if (ctx_.IsDone()) {
        live = false;
        break;
      }
      if (next == got) {
        pc_.SetReadDeadline(until);
        auto r = pc_.RecvMany(msgs);
        if (!r) {
          if (base::Is(r.error(), base::ErrDeadline) && !ctx_.IsDone()) break;  // the request's life is over
          live = false;
          break;
        }
        got = *r;
        next = 0;
      }
      size_t len = 0;
      int64_t frames = 0;
      bool full = false;
      while (next < got && !full) {
        const base::UDPMessage& m = msgs[next++];
        if (!localpeer::Accept(m.addr, o_.AcceptFrom)) {
          ++foreign_;
          continue;
        }
        // A run's datagrams are its segment's size, the last one perhaps shorter.
        if ((m.segment ? m.segment : m.n) > webcarrier::kMaxFrame) {
          ++oversize_;
          continue;
        }
        auto cur = peer_.load();
        if (!cur || !(*cur == m.addr)) peer_.store(std::make_shared<const base::AddrPort>(m.addr));
        base::ForEachDatagram(m, [&](std::span<const uint8_t> d) {
          if (d.empty()) return;
          uint8_t* chunk = out.data() + len;
          size_t off = 0;
          size_t payload = d.size() + 2;
          int shift = 12;
          while (shift > 0 && (payload >> shift) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) chunk[off++] = uint8_t("0123456789abcdef"[(payload >> shift) & 0xf]);
          chunk[off++] = '\r';
          chunk[off++] = '\n';
          chunk[off++] = uint8_t(d.size() >> 8);
          chunk[off++] = uint8_t(d.size());
          std::memcpy(chunk + off, d.data(), d.size());
          off += d.size();
          chunk[off++] = '\r';
          chunk[off++] = '\n';
          len += off;
          ++frames;
          bytes += int64_t(d.size()) + 2;
        });
        full = bytes >= kRequestBytes;
      }
      if (len == 0) continue;
      if (auto st = up_->tls->Write(std::span<const uint8_t>(out.data(), len)); !st) {
        log(Sprintf("upstream chunk: %v (frames out=%d)", st.error(), framesOut_.load() + 1));
        live = false;
        break;
      }
      framesOut_ += frames;
      if (full) break;
    }
    if (ctx_.IsDone() || closed_.load()) break;
    if (auto st = up_->tls->Write(base::AsBytes("0\r\n\r\n")); !st) break;
    if (!live) break;
    // The answer is bounded like the download's opening: a node that takes the request and
    // never answers ends the loop instead of holding it.
    up_->tls->SetReadDeadline(WallAfter(o_.AuthTimeout.ns > 0 ? o_.AuthTimeout : 10 * base::Second));
    auto h = readHead(*up_);
    if (!h) {
      log(Sprintf("upstream response: %v", h.error()));
      break;
    }
    Body b(*up_, std::move(*h));
    if (auto st = b.Finish(); !st) {
      log(Sprintf("upstream response: %v", st.error()));
      break;
    }
    if (!ctx_.IsDone()) up_->tls->SetReadDeadline(base::Time());
  }
  (void)up_->tls->Close();
  --running_;
}

base::Result<std::unique_ptr<Shim>> Start(const base::Context& ctx, Options o) {
  std::string profile = profileFor(o.Fingerprint);
  if (!nhello::Has(profile)) {
    auto names = nhello::Names();
    std::sort(names.begin(), names.end());
    return Fail(Errorf("webclient: unknown fingerprint %q; this build offers %v", profile, names));
  }
  if (o.PSK.size() != 32) return Fail(ErrPskSize);
  if (!o.VerifyChain && o.CertSHA256.empty() && o.SPKISHA256.empty()) return Fail(ErrUnauthenticated);
  if (o.Prefix.empty()) return Fail(ErrNoPrefix);
  if (o.ServerName.empty()) return Fail(ErrNoServerName);
  std::unique_ptr<Shim> s(new Shim());
  s->o_ = std::move(o);
  if (!s->o_.pace) s->o_.pace = RealWait;
  s->clock_ = s->o_.clock ? s->o_.clock : &base::SystemClock();
  s->profile_ = profile;
  std::string local = s->o_.LocalUDP.empty() ? "127.0.0.1:0" : s->o_.LocalUDP;
  NUMIR_TRY(s->pc_, localpeer::Listen(local));
  s->coalesced_ = s->pc_.EnableOffload().receive;
  base::RandomFill(s->sid_);
  auto down = s->connect(ctx, true);
  if (!down) {
    (void)s->pc_.Close();
    return Fail(down.error());
  }
  s->down_ = std::move(*down);
  if (s->o_.AuthTimeout.ns > 0) s->down_->tls->SetDeadline(WallAfter(s->o_.AuthTimeout));
  auto body = s->openDown(*s->down_);
  s->down_->tls->SetDeadline(base::Time());
  if (!body) {
    (void)s->down_->tls->Close();
    (void)s->pc_.Close();
    s->observe("auth", body.error());
    return Fail(body.error());
  }
  s->observe("auth", base::Error());
  s->up1_ = true;
  auto up = s->connect(ctx, false);
  if (!up) {
    body->reset();
    (void)s->down_->tls->Close();
    (void)s->pc_.Close();
    return Fail(up.error());
  }
  s->up_ = std::move(*up);
  auto cc = base::WithCancel(base::Background());
  s->ctx_ = cc.ctx;
  s->cancel_ = cc.cancel;
  Shim* raw = s.get();
  s->running_ = 2;
  s->downT_ = std::thread([raw, b = std::move(*body)]() mutable { raw->downLoop(std::move(b)); });
  s->upT_ = std::thread([raw] { raw->upLoop(); });
  return s;
}

}  // namespace numir::webclient
