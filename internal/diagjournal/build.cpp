#include "internal/diagjournal/build.h"

#include <algorithm>
#include <array>

#include "internal/base/ascii.h"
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
  base::Regex xray_core = base::Regex::MustCompile(R"([0-9]{1,4}\.[0-9]{1,4}(\.[0-9]{1,4})?)");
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
        const std::string v = base::LowerASCII(base::TrimSpace(text));
        if (!P().revision.FullMatch(v)) return {};
        return Revision{v.substr(0, 8), v.ends_with("dirty")};
      },
      [](const std::string&) { return Revision{}; });
}

BuildInfo SanitizeBuild(const BuildInfo& in) {
  return Guarded<BuildInfo>(
      [&]() -> BuildInfo {
        BuildInfo out;
        out.read_from = "running_build";
        out.platform = KnownOrEmpty(kPlatforms, in.platform);
        out.package_name = KnownOrEmpty(kPackages, in.package_name);
        out.build_type = KnownOrEmpty(kBuildTypes, in.build_type);
        out.build_channel = KnownOrEmpty(kBuildChannels, in.build_channel);
        out.core_channel = KnownOrEmpty(kCoreChannels, in.core_channel);
        if (in.debuggable) out.debuggable = *in.debuggable;
        out.app_version = SanitizeVersion(in.app_version);
        out.core_version = SanitizeVersion(in.core_version);
        if (in.build_number >= 1 && in.build_number <= 1'000'000'000) out.build_number = in.build_number;
        TakeRevision(in.app_revision, in.app_dirty, out.app_revision, out.app_dirty);
        TakeRevision(in.core_revision, in.core_dirty, out.core_revision, out.core_dirty);
        out.stamped = in.stamped;
        for (int64_t g : in.transport_generations) {
          if (g >= 1 && g <= 9 && out.transport_generations.size() < 4) out.transport_generations.push_back(g);
        }
        for (const std::string& c : in.carriers) {
          if (out.carriers.size() < 16 && P().carrier.FullMatch(c) && !HexLike(c)) out.carriers.push_back(c);
        }
        for (const std::string& c : in.capabilities) {
          if (out.capabilities.size() < 32 && P().capability.FullMatch(c)) out.capabilities.push_back(c);
        }
        out.xray_declared = std::find(out.capabilities.begin(), out.capabilities.end(), "xray.v1") !=
                           out.capabilities.end();
        if (auto m = P().xray_core.Find(in.xray_core)) out.xray_core = in.xray_core.substr(m->begin, m->end - m->begin);
        if (out.debuggable && !out.build_channel.empty() && !out.build_type.empty() && !out.package_name.empty()) {
          out.production = out.build_channel == "store" && out.build_type == "release" && !*out.debuggable &&
                           !out.package_name.ends_with(".debug");
        }
        return out;
      },
      [](const std::string&) {
        BuildInfo empty;
        empty.read_from = "running_build";
        return empty;
      });
}

}  // namespace numir::diagjournal
