/*
 * Reads, describes and writes the few texts of service.json. Loading starts from an empty
 * configuration, lays the file's string members over it and then, where overrides are honoured,
 * the non-empty environment variables over those. Texts from the file keep their spelling, so the
 * questions asked of a configuration fold case themselves. One table of variables drives both the
 * overriding and the warnings about it, which keeps the two in step.
 */
#include "cmd/numir-windows-service/siteconfig.h"

#include "cmd/numir-windows-service/dir.h"
#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"

namespace numir::service {

namespace {

// Far more than four short texts; a larger file is no configuration.
constexpr int64_t kMaxSiteConfig = 64 * 1024;

// Ties a variable to the member it replaces. Only lab_dest has lowered false: its text is passed
// on as typed.
struct siteEnvVar {
  const char* name;
  std::string siteConfig::*field;
  bool lowered;
};
constexpr siteEnvVar kEnv[] = {
    {"NUMIR_FIREWALL", &siteConfig::firewall, true},
    {"NUMIR_LAB_DEST", &siteConfig::lab_dest, false},
    {"NUMIR_ROUTES", &siteConfig::routes, true},
    {"NUMIR_TRACE", &siteConfig::trace, true},
};

// A getenv given by the caller stands in for the process environment entirely. Both callers take
// an empty result as not set.
std::string envOf(const siteOverrides& env, std::string_view name) {
  return env.getenv ? env.getenv(name) : base::Getenv(name);
}

}  // namespace

std::string siteConfigPath(std::string_view data_dir) { return base::Join(data_dir, "service.json"); }

bool siteConfig::labFirewall() const { return base::LowerASCII(firewall) == "lab"; }

bool siteConfig::engineTrace() const { return base::LowerASCII(trace) == "engine"; }

// Any other text, empty included, falls back to the full plan: "SCOPED" gives "scoped", "most"
// gives "full".
std::string siteConfig::routePolicy() const {
  std::string r = base::LowerASCII(routes);
  if (r == "none" || r == "scoped") return r;
  return "full";
}

std::string siteConfig::String() const {
  // lab_dest, note and trace do not count here, so a configuration holding only those still
  // reports none.
  if (firewall.empty() && routes.empty()) {
    return "site config: none \u2014 the product's fail-closed layer and the full route plan";
  }
  return base::Sprintf("site config: firewall=%q labDest=%q routes=%q  %s", firewall, lab_dest, routes, note);
}

siteConfig loadSiteConfig(std::string_view data_dir, const siteOverrides& env) {
  siteConfig c;
  std::string path = siteConfigPath(data_dir);
  auto st = base::Stat(path);
  // The size is checked before reading, so a file already too large is not loaded, and again on
  // the bytes read, since the file may grow in between.
  if (st && !st->is_dir && st->size <= kMaxSiteConfig && checkTrustedFile(path).has_value()) {
    if (auto data = base::ReadFile(path); data && static_cast<int64_t>(data->size()) <= kMaxSiteConfig) {
      if (auto v = base::json::Parse(*data); v && v->is_object()) {
        struct Key {
          const char* name;
          std::string siteConfig::*field;
        };
        const Key keys[] = {{"firewall", &siteConfig::firewall},
                            {"labDest", &siteConfig::lab_dest},
                            {"routes", &siteConfig::routes},
                            {"note", &siteConfig::note},
                            {"trace", &siteConfig::trace}};
        // In document order, so the last of several spellings wins; a wrong kind leaves the
        // field as it was.
        for (const auto& m : v->members()) {
          // An exact match is preferred and folding is tried only without one, so "LABDEST" finds
          // labDest on the second pass.
          const Key* hit = nullptr;
          for (const auto& k : keys) {
            if (m.key == k.name) hit = &k;
          }
          if (hit == nullptr) {
            // Folded as the reference decoder folds plain ASCII names.
            for (const auto& k : keys) {
              if (base::EqualFoldASCII(m.key, k.name)) hit = &k;
            }
          }
          if (hit != nullptr && m.value.is_string()) c.*(hit->field) = m.value.text();
        }
      }
    }
  }
  // Comes after the file so that the environment wins.
  if (env.honour) {
    for (const auto& e : kEnv) {
      std::string v = envOf(env, e.name);
      if (!v.empty()) c.*(e.field) = e.lowered ? base::LowerASCII(v) : v;
    }
  }
  return c;
}

std::vector<std::string> overrideWarnings(const siteOverrides& env) {
  std::vector<std::string> out;
  if (!env.honour) return out;
  for (const auto& e : kEnv) {
    std::string v = envOf(env, e.name);
    if (!v.empty()) out.push_back(base::Sprintf("WARNING: %s=%q overrides the site configuration for this run", e.name, v));
  }
  return out;
}

std::string encodeSiteConfig(const siteConfig& c) {
  std::string out = "{";
  bool first = true;
  auto add = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    // first picks the separator here and the ending below: with nothing added the braces close on
    // one line, otherwise the closing brace gets its own.
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += base::json::Quote(key) + ": " + base::json::Quote(v);
  };
  add("firewall", c.firewall);
  add("labDest", c.lab_dest);
  add("routes", c.routes);
  add("note", c.note);
  add("trace", c.trace);
  out += first ? "}\n" : "\n}\n";
  return out;
}

base::Status saveSiteConfig(std::string_view data_dir, const siteConfig& c) {
  return durable::WriteFile(siteConfigPath(data_dir), encodeSiteConfig(c), 0644);
}

}  // namespace numir::service
