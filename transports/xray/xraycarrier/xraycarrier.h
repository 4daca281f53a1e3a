// The proxy-engine carrier: the parameters of the "vision" and "xhttp" families, the engine
// configuration built from them, and the run time that carries the tunnel's datagrams
// through shared engine instances.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"
#include "internal/carrier/carrier.h"
#include "internal/tlsclient/hello.h"
#include "transports/xray/xengine/xengine.h"

namespace numir::xraycarrier {

struct params {
  std::string uuid;
  std::string serverName;
  std::string publicKey;
  std::string shortId;
  std::string fingerprint;
  std::string flow;
  std::string path;
  std::string mode;
  std::string spiderX;
  std::string uplinkMethod;
  std::string uplinkData;
  std::string target;

  bool operator==(const params&) const = default;
  static constexpr std::string_view kJsonName = "params";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("uuid", &params::uuid),
                      Field("serverName", &params::serverName),
                      Field("publicKey", &params::publicKey),
                      Field("shortId", &params::shortId),
                      Field("fingerprint", &params::fingerprint),
                      Field("flow", &params::flow),
                      Field("path", &params::path),
                      Field("mode", &params::mode),
                      Field("spiderX", &params::spiderX),
                      Field("uplinkMethod", &params::uplinkMethod),
                      Field("uplinkData", &params::uplinkData),
                      Field("target", &params::target)};
  }
};

// Fills the defaults, folds the case of fingerprint and uplinkMethod, and refuses what the
// family does not take; the first failure in check order.
base::Status normalise(params& p, std::string_view family);

struct Spider {
  std::string path;
  std::array<int64_t, 10> numbers{};
};
Spider spider(std::string_view spiderX);

base::Result<xengine::Config> buildConfig(std::string_view family, std::string_view endpoint, const params& p);
xengine::XhttpSettings xhttpConfig(const params& p);
// 32 lower-case hex digits over the family, the endpoint and the twelve parameters.
std::string instanceKey(std::string_view family, std::string_view endpoint, const params& p);
// An nhello profile's hello for a name the engine has no preset of; none otherwise.
std::optional<tlsclient::HelloSpec> ownHello(std::string_view fingerprint);
// Whether both families can be configured and instantiated in this build.
base::Status SelfCheck();

// ---- scrubbing ----
std::vector<std::string> secretsOf(const params& p);
std::string scrub(std::string_view text, const std::vector<std::string>& secrets);
// The error itself when scrubbing changes nothing; else one with the scrubbed text wrapping it.
base::Error scrubErr(const base::Error& err, const std::vector<std::string>& secrets);

// ---- run time ----
inline const base::Error ErrCarrierClosed = base::NewError("carrier closed");
inline const base::Error ErrNoBoundaries =
    base::NewError("xray connection does not preserve datagram boundaries");
inline const base::Error ErrClosedWhileConnecting =
    base::NewError("carrier closed while its first hop was connecting");
// A first hop whose association ended while it was connecting is closed at once.
inline const base::Error ErrAssociationEnded =
    base::NewError("association ended while its first hop was connecting");

class adapter : public carrier::Adapter, public carrier::Upstream {
 public:
  adapter(std::string family, base::Clock* clock) : family_(std::move(family)), clock_(clock) {}
  std::string Family() const override { return family_; }
  std::string L4() const override { return "tcp"; }
  std::string UpstreamName() const override { return xengine::NameAndVersion(); }
  base::Duration LivenessBudget() const { return 8 * base::Second; }
  base::Status Validate(const base::json::Raw& raw) override;
  base::Result<std::shared_ptr<carrier::Carrier>> Start(const base::Context& ctx, const carrier::Spec& spec) override;

 private:
  std::string family_;
  base::Clock* clock_;
};

// "vision" first, then "xhttp". The clock drives stage times, pacing and instance use.
std::vector<std::shared_ptr<carrier::Adapter>> Adapters(base::Clock* clock = nullptr);

// The pause before the given attempt of an association dial to an endpoint (the ladder's
// retry delays), so that a dead node is not dialled for every datagram. A failed dial and an
// association that ends before the node answered over it are failed attempts; a datagram
// from the node starts the count again.
base::Duration dialDelay(int64_t attempt, const std::string& endpoint);

// Views for tests.
struct Held {
  int64_t started = 0;  // association tasks started (one dial each)
  int64_t tasks = 0;    // association tasks started and not yet joined
  size_t hops = 0;    // first hops the carrier holds
};
Held heldForTesting(carrier::Carrier& c);
size_t instancesForTesting();
bool instanceHeldForTesting(const std::string& key);
void resetInstancesForTesting();

}  // namespace numir::xraycarrier
