#include "internal/diagjournal/build.h"

#include <algorithm>
#include <array>

#include "internal/base/regex.h"
#include "internal/base/trim_space.h"
#include "internal/diagjournal/guard.h"
#include "internal/diagjournal/sanitize.h"
#include "internal/diagjournal/vocab.h"

namespace numir::diagjournal {

namespace {

struct BuildPatterns {
  base::Regex revision = base::Regex::MustCompile("^([0-9a-f]{8})[0-9a-f]{0,32}([+-]dirty)?$");
  base::Regex carrier = base::Regex::MustCompile("^[a-z]{2,12}$");
  base::Regex capability =
      base::Regex::MustCompile(R"(^[a-z][a-z0-9]{1,15}(\.[a-z][a-z0-9]{1,15}){0,2}\.v[0-9]{1,2}$)");
  base::Regex xrayCore = base::Regex::MustCompile(R"([0-9]{1,4}\.[0-9]{1,4}(\.[0-9]{1,4})?)");
};

const BuildPatterns& P() {
  static const BuildPatterns p;
  return p;
}

template <size_t N>
std::string KnownOrEmpty(const std::array<std::string_view, N>& words, const std::string& s) {
  return std::find(words.begin(), words.end(), s) != words.end() ? s : std::string();
}

constexpr std::array<std::string_view, 3> kPlatforms = {"android", "ios", "windows"};
constexpr std::array<std::string_view, 5> kPackages = {"com.numirvpn.app", "com.numirvpn.app.debug",
                                                      "com.numirvpn.app.tunnel", "net.numir.vpn",
                                                      "net.numir.vpn.tunnel"};
constexpr std::array<std::string_view, 2> kBuildTypes = {"release", "debug"};
constexpr std::array<std::string_view, 3> kBuildChannels = {"store", "lab", "debug"};
constexpr std::array<std::string_view, 3> kCoreChannels = {"store", "lab", "core"};

void TakeRevision(const std::string& in, bool inDirty, std::string& out, bool& outDirty) {
  Revision r = SanitizeRevision(in);
  if (r.revision.empty()) return;
  out = r.revision;
  outDirty = r.dirty || inDirty;
}

}  // namespace

Revision SanitizeRevision(std::string_view text) {
  return Guarded<Revision>(
      [&]() -> Revision {
        const std::string v = Lower(base::TrimSpace(text));
        if (!P().revision.FullMatch(v)) return {};
        return Revision{v.substr(0, 8), v.ends_with("dirty")};
      },
      [](const std::string&) { return Revision{}; });
}

BuildInfo SanitizeBuild(const BuildInfo& in) {
  return Guarded<BuildInfo>(
      [&]() -> BuildInfo {
        BuildInfo out;
        out.ReadFrom = "running_build";
        out.Platform = KnownOrEmpty(kPlatforms, in.Platform);
        out.PackageName = KnownOrEmpty(kPackages, in.PackageName);
        out.BuildType = KnownOrEmpty(kBuildTypes, in.BuildType);
        out.BuildChannel = KnownOrEmpty(kBuildChannels, in.BuildChannel);
        out.CoreChannel = KnownOrEmpty(kCoreChannels, in.CoreChannel);
        if (in.Debuggable) out.Debuggable = *in.Debuggable;
        out.AppVersion = SanitizeVersion(in.AppVersion);
        out.CoreVersion = SanitizeVersion(in.CoreVersion);
        if (in.BuildNumber >= 1 && in.BuildNumber <= 1'000'000'000) out.BuildNumber = in.BuildNumber;
        TakeRevision(in.AppRevision, in.AppDirty, out.AppRevision, out.AppDirty);
        TakeRevision(in.CoreRevision, in.CoreDirty, out.CoreRevision, out.CoreDirty);
        out.Stamped = in.Stamped;
        for (int64_t g : in.TransportGenerations) {
          if (g >= 1 && g <= 9 && out.TransportGenerations.size() < 4) out.TransportGenerations.push_back(g);
        }
        for (const std::string& c : in.Carriers) {
          if (out.Carriers.size() < 16 && P().carrier.FullMatch(c) && !HexLike(c)) out.Carriers.push_back(c);
        }
        for (const std::string& c : in.Capabilities) {
          if (out.Capabilities.size() < 32 && P().capability.FullMatch(c)) out.Capabilities.push_back(c);
        }
        out.XrayDeclared = std::find(out.Capabilities.begin(), out.Capabilities.end(), "xray.v1") !=
                           out.Capabilities.end();
        if (auto m = P().xrayCore.Find(in.XrayCore)) out.XrayCore = in.XrayCore.substr(m->begin, m->end - m->begin);
        if (out.Debuggable && !out.BuildChannel.empty() && !out.BuildType.empty() && !out.PackageName.empty()) {
          out.Production = out.BuildChannel == "store" && out.BuildType == "release" && !*out.Debuggable &&
                           !out.PackageName.ends_with(".debug");
        }
        return out;
      },
      [](const std::string&) {
        BuildInfo empty;
        empty.ReadFrom = "running_build";
        return empty;
      });
}

}  // namespace numir::diagjournal
