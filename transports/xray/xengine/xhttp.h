// The split-HTTP transport under VLESS: one byte stream made of HTTP requests over
// REALITY connections, in the modes packet-up, stream-up and stream-one, over HTTP/2 or
// HTTP/1.1 as the server's ALPN choice says.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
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

class H2Conn;

// The HTTP/2 connections of one engine instance, shared by its associations within the
// multiplexing limits drawn for each connection when it opens.
class XhttpPool {
 public:
  ~XhttpPool();
  // A connection a new association may use, or nullptr; the caller gives it back by Release.
  std::shared_ptr<H2Conn> Take();
  // A new connection, taken by the association that dialled it.
  void Add(const std::shared_ptr<H2Conn>& c, const XmuxSettings& x);
  void Release(const std::shared_ptr<H2Conn>& c);
  void Close();
  size_t Size();

 private:
  bool Fits(H2Conn& c);
  std::mutex mu_;
  std::vector<std::shared_ptr<H2Conn>> conns_;
  bool closed_ = false;
};

// Opens the transport's first requests. host is the Host header and the Referer's host.
// Without a pool the association's HTTP/2 connection is its own.
base::Result<std::unique_ptr<ByteStream>> DialXhttp(const base::Context& ctx, const XhttpOptions& o,
                                                    const std::string& host, Connector connect,
                                                    std::shared_ptr<XhttpPool> pool = nullptr);

}  // namespace numir::xengine::detail
