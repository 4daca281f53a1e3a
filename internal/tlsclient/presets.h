// Ready-made hello specifications reproducing published browsers' hellos.
#pragma once

#include "internal/base/error.h"
#include "internal/tlsclient/hello.h"

namespace numir::tlsclient {

// Whether this client can complete a key exchange in the group; hellos built here never
// offer a group, nor send a key share, that the client could not finish.
bool SupportsGroup(uint16_t group);

// Chrome 133's hello, shuffled the way Chrome shuffles its extensions.
base::Result<HelloSpec> HelloChrome133();
// Firefox 148 (NSS): no GREASE, no shuffle, a record_size_limit and a GREASE ECH.
base::Result<HelloSpec> HelloFirefox148();
// Safari 26.3 on macOS (Apple's BoringSSL): GREASE, fixed order, padding.
base::Result<HelloSpec> HelloSafari263();
// Edge 85 (Chromium 85): GREASE, fixed order, padding.
base::Result<HelloSpec> HelloEdge85();
// iOS 14's system TLS stack.
base::Result<HelloSpec> HelloIOS14();

}  // namespace numir::tlsclient
