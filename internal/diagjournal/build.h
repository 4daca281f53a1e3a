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
  std::string ReadFrom, Platform, PackageName, BuildType, BuildChannel;
  std::optional<bool> Debuggable, Production;
  std::string AppVersion;
  int64_t BuildNumber = 0;
  std::string AppRevision;
  bool AppDirty = false;
  std::string CoreVersion, CoreRevision;
  bool CoreDirty = false;
  std::string CoreChannel;
  bool Stamped = false;
  std::vector<int64_t> TransportGenerations;
  std::vector<std::string> Carriers, Capabilities;
  bool XrayDeclared = false;
  std::string XrayCore;

  static constexpr std::string_view kJsonName = "BuildInfo";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("readFrom", &BuildInfo::ReadFrom),
                      Field("platform", &BuildInfo::Platform, OmitEmpty),
                      Field("packageName", &BuildInfo::PackageName, OmitEmpty),
                      Field("buildType", &BuildInfo::BuildType, OmitEmpty),
                      Field("buildChannel", &BuildInfo::BuildChannel, OmitEmpty),
                      Field("debuggable", &BuildInfo::Debuggable, OmitEmpty),
                      Field("production", &BuildInfo::Production, OmitEmpty),
                      Field("appVersion", &BuildInfo::AppVersion, OmitEmpty),
                      Field("buildNumber", &BuildInfo::BuildNumber, OmitEmpty),
                      Field("appRevision", &BuildInfo::AppRevision, OmitEmpty),
                      Field("appDirty", &BuildInfo::AppDirty, OmitEmpty),
                      Field("coreVersion", &BuildInfo::CoreVersion, OmitEmpty),
                      Field("coreRevision", &BuildInfo::CoreRevision, OmitEmpty),
                      Field("coreDirty", &BuildInfo::CoreDirty, OmitEmpty),
                      Field("coreChannel", &BuildInfo::CoreChannel, OmitEmpty),
                      Field("stamped", &BuildInfo::Stamped),
                      Field("transportGenerations", &BuildInfo::TransportGenerations, OmitEmpty),
                      Field("carriers", &BuildInfo::Carriers),
                      Field("capabilities", &BuildInfo::Capabilities),
                      Field("xrayDeclared", &BuildInfo::XrayDeclared),
                      Field("xrayCore", &BuildInfo::XrayCore, OmitEmpty)};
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
