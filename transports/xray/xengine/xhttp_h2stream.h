// The split-HTTP transport over one HTTP/2 connection, each request a stream of it.
#pragma once

#include <memory>
#include <string>

#include "transports/xray/xengine/xhttp.h"

namespace numir::xengine::detail {

class H2Conn;

// Opens the transport's first requests on `c`; with a pool the connection goes back to it
// when the stream goes, else it is closed. The clock paces packet-up's uploads; `connect`
// dials the further connections its uploads may need.
base::Result<std::unique_ptr<ByteStream>> OpenXhttpH2(const base::Context& ctx, const XhttpOptions& o, std::string host,
                                                      base::Clock& clock, std::shared_ptr<H2Conn> c,
                                                      std::shared_ptr<XhttpPool> pool, Connector connect);

}  // namespace numir::xengine::detail
