// The split-HTTP transport over HTTP/1.1: the download (or stream-one's exchange) on the first
// connection, stream-up's upload on a second, packet-up's uploads one at a time on upload
// connections kept alive within their limits.
#pragma once

#include <memory>
#include <string>

#include "transports/xray/xengine/xhttp.h"

namespace numir::xengine::detail {

// Opens the transport on `first`, a connection whose server chose HTTP/1.1 (or said
// nothing); more connections come from `connect`.
base::Result<std::unique_ptr<ByteStream>> OpenXhttpH1(const base::Context& ctx, const XhttpOptions& o, std::string host,
                                                      Connector connect, std::unique_ptr<ByteStream> first);

}  // namespace numir::xengine::detail
