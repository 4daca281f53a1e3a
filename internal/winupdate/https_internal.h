#pragma once

#include <memory>
#include <string>

#include "internal/base/http.h"
#include "internal/tlsclient/client.h"

namespace numir::winupdate {

struct HTTPSOptions {
  std::shared_ptr<tlsclient::RootPool> Roots;  // absent: the system's roots
  std::string ConnectTo;                        // tests: the address dialled for every host
};
std::shared_ptr<base::http::RoundTripper> NewHTTPSTransport(HTTPSOptions o);

}  // namespace numir::winupdate
