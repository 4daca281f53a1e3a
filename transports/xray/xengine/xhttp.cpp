#include "transports/xray/xengine/xhttp.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "transports/xray/xengine/xhttp_h1.h"
#include "transports/xray/xengine/xhttp_h2.h"
#include "transports/xray/xengine/xhttp_h2stream.h"
#include "transports/xray/xengine/xhttp_pool.h"

namespace numir::xengine::detail {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

uint64_t RandomU64() {
  uint8_t b[8];
  base::RandomFill(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// Base64url pieces of the data under numbered names.
std::vector<std::string> Pieces(const XhttpSettings& s, std::span<const uint8_t> d, const Range& def) {
  std::string enc = base::Base64RawURL.Encode(d);
  std::vector<std::string> out;
  Range r = OrDefault(s.uplink_chunk_size, def);
  if (r.from < 64 && s.uplink_chunk_size.to != 0) r = {64, std::max<int64_t>(64, r.to)};
  for (size_t i = 0; i < enc.size();) {
    size_t n = std::min(enc.size() - i, size_t(std::max<int64_t>(1, Draw(r))));
    out.push_back(enc.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

Result<XhttpOptions> CheckXhttp(const XhttpSettings& s) {
  XhttpOptions o;
  o.settings = s;
  if (s.mode.empty() || s.mode == "auto" || s.mode == "stream-one") {
    o.mode = XhttpMode::kStreamOne;
  } else if (s.mode == "stream-up") {
    o.mode = XhttpMode::kStreamUp;
  } else if (s.mode == "packet-up") {
    o.mode = XhttpMode::kPacketUp;
  } else {
    return Fail(Errorf("xengine: xhttp mode %q", s.mode));
  }
  if (s.uplink_http_method == "GET" && o.mode != XhttpMode::kPacketUp)
    return Fail(Error("xengine: xhttp: a GET uplink needs mode packet-up"));
  o.placement = s.uplink_data_placement == "header"   ? UplinkPlacement::kHeader
                : s.uplink_data_placement == "cookie" ? UplinkPlacement::kCookie
                                                      : UplinkPlacement::kBody;
  o.upload_method = s.uplink_http_method.empty() ? "POST" : s.uplink_http_method;
  o.base = NormalisedPath(s.path);
  o.query = PathQuery(s.path);
  return o;
}

std::string NormalisedPath(std::string_view path) {
  std::string p(path.substr(0, path.find('?')));
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}

std::string PathQuery(std::string_view path) {
  size_t q = path.find('?');
  return q == std::string_view::npos ? "" : std::string(path.substr(q + 1));
}

int64_t Draw(const Range& r) {
  if (r.to <= r.from) return r.from;
  uint64_t span = uint64_t(r.to - r.from) + 1;
  return r.from + int64_t(RandomU64() % span);
}

std::string NewSessionId() {
  std::array<uint8_t, 16> b{};
  base::RandomFill(b);
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

std::string Referer(const XhttpSettings& s, const std::string& host, const std::string& base) {
  size_t pad = size_t(std::max<int64_t>(0, Draw(OrDefault(s.x_padding_bytes, kDefaultPadding))));
  if (pad == 0) return "";
  return "https://" + host + base + "?x_padding=" + std::string(pad, 'X');
}

std::vector<std::pair<std::string, std::string>> UplinkFields(const XhttpOptions& o, std::span<const uint8_t> d) {
  const XhttpSettings& s = o.settings;
  std::vector<std::pair<std::string, std::string>> out;
  if (o.placement == UplinkPlacement::kHeader) {
    auto ps = Pieces(s, d, kDefaultHeaderChunk);
    for (size_t i = 0; i < ps.size(); i++) out.emplace_back(base::Sprintf("%s-%d", s.uplink_data_key, int64_t(i)), ps[i]);
  } else if (o.placement == UplinkPlacement::kCookie) {
    auto ps = Pieces(s, d, kDefaultCookieChunk);
    std::string v;
    for (size_t i = 0; i < ps.size(); i++) v += base::Sprintf("%s%s_%d=%s", i ? "; " : "", s.uplink_data_key, int64_t(i), ps[i]);
    out.emplace_back("Cookie", v);
  }
  return out;
}

std::string RequestTarget(const XhttpOptions& o, const std::string& session, std::string_view seq) {
  std::string t = o.base;
  if (!session.empty()) t += session;
  if (!seq.empty()) t += "/" + std::string(seq);
  if (!o.query.empty()) t += "?" + o.query;
  return t;
}

Result<std::unique_ptr<ByteStream>> DialXhttp(const base::Context& ctx, const XhttpOptions& o, const std::string& host,
                                              Connector connect, base::Clock& clock, std::shared_ptr<XhttpPool> pool) {
  if (pool) {
    if (auto c = pool->Take()) return OpenXhttpH2(ctx, o, host, clock, std::move(c), pool, std::move(connect));
  }
  NUMIR_TRY(std::unique_ptr<ByteStream> first, connect(ctx));
  std::string alpn = first->Alpn();
  if (alpn == "h2") {
    NUMIR_TRY(std::shared_ptr<H2Conn> c, H2Conn::Start(std::move(first)));
    if (pool) pool->Add(c, o.settings.xmux);
    return OpenXhttpH2(ctx, o, host, clock, std::move(c), pool, std::move(connect));
  }
  if (!alpn.empty() && alpn != "http/1.1") {
    first->Close();
    return Fail(Errorf("xengine: xhttp: the server chose %q", alpn));
  }
  return OpenXhttpH1(ctx, o, host, std::move(connect), clock, std::move(first));
}

}  // namespace numir::xengine::detail
