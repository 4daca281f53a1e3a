// The split-HTTP transport under VLESS: one byte stream made of HTTP requests over
// REALITY connections, in the modes packet-up, stream-up and stream-one, over HTTP/2 or
// HTTP/1.1 as the server's ALPN choice says.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "transports/xray/xengine/bytestream.h"
#include "transports/xray/xengine/xengine.h"

namespace numir::xengine::detail {

// A new secured connection to the server, once per HTTP connection the transport opens.
using Connector = std::function<base::Result<std::unique_ptr<ByteStream>>(const base::Context&)>;

// The engine's defaults for the settings left zero.
inline constexpr Range kDefaultPadding{100, 1000};
inline constexpr Range kDefaultMaxEachPost{1000000, 1000000};
inline constexpr Range kDefaultMinPostsInterval{30, 30};  // milliseconds
inline constexpr Range kDefaultHeaderChunk{3000, 4000};
inline constexpr Range kDefaultCookieChunk{2048, 3072};

enum class XhttpMode { kPacketUp, kStreamUp, kStreamOne };
// Where a packet-up upload carries its data.
enum class UplinkPlacement { kBody, kHeader, kCookie };

// The settings, checked once, with what the transport reads of them made plain.
struct XhttpOptions {
  XhttpSettings settings;
  XhttpMode mode = XhttpMode::kStreamOne;
  UplinkPlacement placement = UplinkPlacement::kBody;
  std::string upload_method;  // of packet-up uploads
  std::string base;           // the normalised path
  std::string query;          // of the configured path, "" when none
};
// "auto" (or none) is stream-one under REALITY (there are no separate download settings here).
base::Result<XhttpOptions> CheckXhttp(const XhttpSettings& s);

// "/a" -> "/a/", "" -> "/"; any query after "?" is dropped.
std::string NormalisedPath(std::string_view path);
// The query part of the configured path, "" when none.
std::string PathQuery(std::string_view path);
// A value drawn evenly from the range; to below from gives from.
int64_t Draw(const Range& r);
// A random version-4 UUID in canonical text.
std::string NewSessionId();

class XhttpPool;

// ---- what both protocols' requests share ----
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
// The range, or the default when it is left zero.
inline Range OrDefault(const Range& r, const Range& def) { return r.to == 0 ? def : r; }
// The Referer carrying the padding, its length drawn each time; "" for none.
std::string Referer(const XhttpSettings& s, const std::string& host, const std::string& base);
// The headers of one packet-up upload that carry data outside the body.
std::vector<std::pair<std::string, std::string>> UplinkFields(const XhttpOptions& o, std::span<const uint8_t> d);
// The path of a request: the base, the session and the sequence number when there are, the
// configured query.
std::string RequestTarget(const XhttpOptions& o, const std::string& session, std::string_view seq);

// Opens the transport's first requests. host is the Host header and the Referer's host; the
// clock (the engine's) times connections' reuse and the uploads' pace. Without a pool the
// association's HTTP/2 connection is its own.
base::Result<std::unique_ptr<ByteStream>> DialXhttp(const base::Context& ctx, const XhttpOptions& o,
                                                    const std::string& host, Connector connect, base::Clock& clock,
                                                    std::shared_ptr<XhttpPool> pool = nullptr);

}  // namespace numir::xengine::detail
