// The service's few settings for laboratories and test sites: service.json in the data
// directory, and four environment variables that only a console run honours.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::service {

struct siteConfig {
  std::string firewall;
  std::string lab_dest;
  std::string routes;
  std::string note;
  // "engine": the tunnel engine logs its first socket opens and sends, its handshake lines
  // and routing loops ("engine trace: ..."). Off otherwise; it changes no protection.
  std::string trace;

  std::string String() const;
  bool labFirewall() const;
  bool engineTrace() const;
  // "full", "scoped" or "none".
  std::string routePolicy() const;
};

std::string siteConfigPath(std::string_view data_dir);

// The environment's overrides, applied when honoured.
struct siteOverrides {
  bool honour = false;
  std::function<std::string(std::string_view)> getenv;  // none: the process's
};

// Never fails: a missing, unreadable, oversized, foreign-owned or malformed file is no
// configuration.
siteConfig loadSiteConfig(std::string_view data_dir, const siteOverrides& env = {});
// The lines a console run prints when it honours an override.
std::vector<std::string> overrideWarnings(const siteOverrides& env);
base::Status saveSiteConfig(std::string_view data_dir, const siteConfig& c);
std::string encodeSiteConfig(const siteConfig& c);

}  // namespace numir::service
