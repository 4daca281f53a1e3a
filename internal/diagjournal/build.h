// The description of the build that made an export: every field reduced to a closed
// vocabulary or a fixed shape, so that no free text of a build, a path or a host gets in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_codec.h"
#include "internal/diagjournal/event.h"

namespace numir::diagjournal {

struct BuildInfo {
  std::string read_from, platform, package_name, build_type, build_channel;
  std::optional<bool> debuggable, production;
  std::string app_version;
  int64_t build_number = 0;
  std::string app_revision;
  bool app_dirty = false;
  std::string core_version, core_revision;
  bool core_dirty = false;
  std::string core_channel;
  bool stamped = false;
  std::vector<int64_t> transport_generations;
  std::vector<std::string> carriers, capabilities;
  bool xray_declared = false;
  std::string xray_core;

  static constexpr std::string_view kJsonName = "BuildInfo";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("readFrom", &BuildInfo::read_from),
                      Field("platform", &BuildInfo::platform, OmitEmpty),
                      Field("packageName", &BuildInfo::package_name, OmitEmpty),
                      Field("buildType", &BuildInfo::build_type, OmitEmpty),
                      Field("buildChannel", &BuildInfo::build_channel, OmitEmpty),
                      Field("debuggable", &BuildInfo::debuggable, OmitEmpty),
                      Field("production", &BuildInfo::production, OmitEmpty),
                      Field("appVersion", &BuildInfo::app_version, OmitEmpty),
                      Field("buildNumber", &BuildInfo::build_number, OmitEmpty),
                      Field("appRevision", &BuildInfo::app_revision, OmitEmpty),
                      Field("appDirty", &BuildInfo::app_dirty, OmitEmpty),
                      Field("coreVersion", &BuildInfo::core_version, OmitEmpty),
                      Field("coreRevision", &BuildInfo::core_revision, OmitEmpty),
                      Field("coreDirty", &BuildInfo::core_dirty, OmitEmpty),
                      Field("coreChannel", &BuildInfo::core_channel, OmitEmpty),
                      Field("stamped", &BuildInfo::stamped),
                      Field("transportGenerations", &BuildInfo::transport_generations, OmitEmpty),
                      Field("carriers", &BuildInfo::carriers),
                      Field("capabilities", &BuildInfo::capabilities),
                      Field("xrayDeclared", &BuildInfo::xray_declared),
                      Field("xrayCore", &BuildInfo::xray_core, OmitEmpty)};
  }
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

struct Revision {
  std::string revision;
  bool dirty = false;
  friend bool operator==(const Revision&, const Revision&) = default;
};

// The first eight hexadecimal digits of a revision of 8 to 40 of them, and whether it
// ends in "+dirty" or "-dirty"; anything else gives nothing.
Revision SanitizeRevision(std::string_view text);

// A new, sanitized description; the input is left alone.
BuildInfo SanitizeBuild(const BuildInfo& in);

}  // namespace numir::diagjournal
