// A client whose servers seam the test fills: catalogue, issuance, constraint, checks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/serverdir/serverdir.h"
#include "mobile/board.h"
#include "mobile/mobile.h"
#include "mobile/serversview.h"
#include "mobile/testutil_test.h"

namespace numir::mobile::testutil {

using base::Hour;

// The fixture's manual clock starts at this moment, and catalogue() dates its issue and default
// expiry from it.
inline const base::Time kNow = base::Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z

inline serverdir::Location loc(std::string id, std::string country, int64_t n, std::vector<std::string> nodes,
                        bool available = true, std::string city = "") {
  serverdir::Location l;
  l.ID = std::move(id);
  l.Country = std::move(country);
  l.City = std::move(city);
  l.N = n;
  l.Nodes = std::move(nodes);
  l.Available = available;
  return l;
}

// A client over a temporary state directory whose catalogue, issuance and constraint come
// from the test; the constraint is the server directory's own rule over the stored choice.
struct Fixture {
  // Declared before c, as are the clock and the lines: members are destroyed in reverse order, so
  // the client goes first while the directory and the clock it holds by pointer still exist.
  testutil::TempDir tmp;
  base::ManualClock clock{kNow};
  std::shared_ptr<testutil::Lines> lines = std::make_shared<testutil::Lines>();
  std::unique_ptr<Client> c;
  // Empty means the catalogue hook succeeds with nothing held, which is a different case from
  // catalogue_fails, where the hook returns an error.
  std::optional<serverdir::Catalogue> cat;
  bool catalogue_fails = false;
  std::string missing = "no-config";
  issuedMap issued;
  bool leads = false;
  // Counts calls of the fetch hook, failed ones included, since it is raised before fetch_err is
  // looked at.
  std::atomic<int> fetches{0};
  base::Error fetch_err;

  // Tests that change how the constraint reads the choice set this.
  std::function<serverdir::Constraint(base::Time)> constraint_fn;

  // more, when given, changes the seam further (the sweep's checks).
  explicit Fixture(std::function<void(serversSeam&)> more = {}) {
    // The hooks capture this and so depend on the fixture staying at its address. more runs after
    // seam, so whatever it assigns replaces the default hook.
    c = NewClientWithHooks(tmp.path(), lines, clientHooks{.servers = [this, more](serversSeam& s) {
                                                 seam(s);
                                                 if (more) more(s);
                                               }},
                           &clock);
  }
  void seam(serversSeam& s) {
    // Hooks read the fields when called, not when installed, so a test may change cat, missing,
    // issued or leads after the client exists.
    s.catalogue = [this](base::Time) -> base::Result<std::optional<serverdir::Catalogue>> {
      if (catalogue_fails) return base::Fail(base::NewError("catalogue: broken"));
      return cat;
    };
    s.localMissing = [this](base::Time) { return missing; };
    s.constraint = [this](base::Time now) {
      if (constraint_fn) return constraint_fn(now);
      // The choice is read from disk on each call, so one stored by choose() or SelectServerJSON
      // counts from the next call on. The catalogue passed below is cat itself, whatever
      // catalogue_fails says.
      serverdir::Store store{tmp.path(), nullptr, ""};
      return serverdir::ConstraintFor(
          [this]() -> base::Result<std::optional<serverdir::Catalogue>> { return cat; }, now, store.Selection());
    };
    s.placeLeads = [this](const serverdir::Constraint&) { return leads; };
    s.issued = [this] { return issued; };
    s.peerWindow = [](std::string_view, base::Time) { return base::Duration{}; };
    s.fetch = [this](const base::Context&, base::Time) -> base::Status {
      ++fetches;
      if (fetch_err) return base::Fail(fetch_err);
      return base::Ok();
    };
    s.salt = [] { return std::string("salt-1"); };
  }

  void catalogue(std::vector<serverdir::Location> locs, base::Time expires = kNow.Add(24 * Hour)) {
    serverdir::Catalogue k;
    k.SchemaVersion = serverdir::kSchemaVersion;
    k.Kind = std::string(serverdir::kKind);
    k.Revision = 7;
    k.IssuedAt = kNow.Add(-Hour);
    k.ExpiresAt = expires;
    k.Locations = std::move(locs);
    cat = std::move(k);
  }
  // Writes the selection file directly, without the checks SelectServerJSON makes, so a test can
  // store a choice the client would refuse. A failed ASSERT leaves this helper but not the calling
  // test.
  void choose(const std::string& json) {
    ASSERT_TRUE(base::WriteFile(tmp.Join(serverdir::kSelectionFile), json, 0600));
  }
  std::string storedID() { return serverdir::Store{tmp.path(), nullptr, ""}.Selection().ID; }
  // The default empty context is not recorded as an observation, so a plain view() leaves the
  // directory's state as it was.
  serversView view(std::string_view ctx = "") { return decode(c->ServersViewJSON(ctx)); }
  static serversView decode(const std::string& text) {
    // On text that does not parse the test fails but goes on with whatever v holds.
    serversView v;
    EXPECT_TRUE(base::json::Unmarshal(text, v)) << text;
    return v;
  }
};

// A member of a JSON object as its exact text ("" when absent); strings are unquoted.
struct Doc {
  std::string text;
  // Returns a Doc so that lookups chain, as in doc["selection"]["id"]. A missing member gives
  // empty text, which does not parse as an object, so the rest of the chain stays empty too.
  Doc operator[](std::string_view key) const {
    auto v = base::json::Parse(text);
    if (!v || !v->is_object()) return {""};
    const base::json::Value* m = v->Find(key);
    if (!m) return {""};
    if (m->is_string()) return {m->text()};
    return {std::string(m->SourceIn(text))};
  }
  // A member holding the empty string also counts as absent, because its unquoted text is empty.
  bool absent() const { return text.empty(); }
};
inline Doc parse(const std::string& text) { return {text}; }

}  // namespace numir::mobile::testutil
