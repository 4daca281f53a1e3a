// Our proxy engine: VLESS over REALITY, configured in code, run as in-process instances that
// dial UDP destinations with datagram boundaries kept. The transport is plain TCP or the
// split-HTTP transport (HTTP/2 or HTTP/1.1 over REALITY).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/tlsclient/hello.h"

namespace numir::xengine {

inline constexpr std::string_view kName = "xengine";
inline constexpr std::array<int, 3> kVersion{1, 0, 0};
// "xengine 1.0.0"
std::string NameAndVersion();

inline const base::Error ErrNotStarted = base::NewError("xengine: instance not started");
inline const base::Error ErrInstanceClosed = base::NewError("xengine: instance closed");
inline const base::Error ErrUnknownFingerprint = base::NewError("REALITY: failed to get fingerprint");
inline const base::Error ErrSpecDidNotApply = base::NewError("REALITY: the client spec did not apply");
inline const base::Error ErrNotAuthentic =
    base::NewError("REALITY: received real certificate (potential MITM or redirection)");

// An address as the engine carries it: an IP literal or a domain name.
struct Address {
  std::string host;
  bool domain = false;
  static Address Parse(std::string_view host);
  bool operator==(const Address&) const = default;
};

// ---- browser presets ----
// The engine's own hello presets, in order. "hellogolang" is the TLS library's plain hello.
const std::vector<std::string>& PresetNames();
inline constexpr std::string_view kPlainPreset = "hellogolang";
bool IsPreset(std::string_view name);
base::Result<tlsclient::HelloSpec> Preset(std::string_view name);

// Consulted by every REALITY connection before its hello is built; a hello it returns
// replaces the preset of the fingerprint name. Set once at start-up.
using HelloSpecHook = std::function<std::optional<tlsclient::HelloSpec>(std::string_view fingerprint)>;
void SetHelloSpecHook(HelloSpecHook hook);

// ---- configuration ----
struct RealitySettings {
  std::string fingerprint;
  std::string server_name;
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 8> short_id{};
  // The spider's start path, and its numbers in pairs (ranges): padding, visitors, pages each,
  // interval and the pause before the dial fails, the last two in milliseconds.
  std::string spider_x;
  std::array<int64_t, 10> spider_y{};
};

struct Range {
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const Range&) const = default;
};

struct XmuxSettings {
  Range max_concurrency;
  Range max_connections;
  Range c_max_reuse_times;
  Range h_max_request_times;
  Range h_max_reusable_secs;
  int64_t h_keep_alive_period = 0;
  bool operator==(const XmuxSettings&) const = default;
};

// Split-HTTP settings; zero ranges take the engine's defaults.
struct XhttpSettings {
  std::string path;
  std::string mode;
  Range x_padding_bytes;
  std::string x_padding_key;
  std::string x_padding_header;
  std::string x_padding_placement;
  std::string x_padding_method;
  std::string uplink_http_method;
  std::string session_placement;
  std::string seq_placement;
  std::string uplink_data_placement;
  std::string uplink_data_key;
  Range uplink_chunk_size;
  Range sc_max_each_post_bytes;
  Range sc_min_posts_interval_ms;
  Range sc_stream_up_server_secs;
  XmuxSettings xmux;
  bool operator==(const XhttpSettings&) const = default;
};

struct VlessUser {
  std::string id;  // canonical UUID text
  std::string flow;
  std::string encryption = "none";
};

struct VlessServer {
  Address address;
  uint16_t port = 0;
  VlessUser user;
};

struct StreamSettings {
  std::string network = "tcp";  // "tcp" or "xhttp"
  std::optional<XhttpSettings> xhttp;
  std::string security = "reality";
  RealitySettings reality;
};

struct Outbound {
  std::string protocol = "vless";
  std::vector<VlessServer> servers;
  StreamSettings stream;
};

// The engine has no log, dispatcher or outbound-manager settings: their defaults are all it has.
struct Config {
  std::vector<Outbound> outbounds;  // the first is the default handler
};

// ---- the system dialer ----
struct Destination {
  std::string network;  // "tcp" or "udp"
  Address address;
  uint16_t port = 0;
  // "host:port", IPv6 in brackets.
  std::string HostPort() const;
};

struct SocketSettings {
  std::function<base::Status(base::NativeSocket)> control;
};

// Outgoing connection of a given kind: TCP gives a stream, UDP a connected datagram socket
// (only TCP is asked for by the outbound here).
class SystemDialer {
 public:
  virtual ~SystemDialer() = default;
  virtual base::Result<base::Conn> Dial(const base::Context& ctx, const std::optional<base::AddrPort>& source,
                                        const Destination& dest, const SocketSettings& sockopt) = 0;
  // The address the dialer imposes on its connections, if any.
  virtual std::optional<base::IPAddr> DestIpAddress() const = 0;
};
// The engine's own dialer (plain sockets).
SystemDialer& DefaultSystemDialer();
// Replaces the dialer that every instance uses from now on; null restores the default.
void UseAlternativeSystemDialer(std::shared_ptr<SystemDialer> d);

// ---- datagram connections ----
// One read: whole datagrams, each a view valid until the next read or Release.
struct Batch {
  std::vector<std::span<const uint8_t>> datagrams;
  void Release() { datagrams.clear(); }
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Whether each read yields whole datagrams and each write sends one.
  virtual bool KeepsBoundaries() const = 0;
  // Waits for at least one datagram; an error once the stream ends or fails.
  virtual base::Status ReadBatch(Batch& out) = 0;
  virtual base::Status Write(std::span<const uint8_t> datagram) = 0;
  // Each datagram in order, as Write would send them; where the stream below allows, in one
  // write. The first error ends the batch.
  virtual base::Status WriteBatch(std::span<const std::span<const uint8_t>> datagrams) {
    for (auto d : datagrams) NUMIR_TRY_STATUS(Write(d));
    return base::Ok();
  }
  // Ends the connection; blocked reads and writes return.
  virtual void Close() = 0;
  // Datagrams written and dropped because the uplink's queue was full.
  virtual uint64_t Dropped() const { return 0; }
};

namespace detail {
class Spider;
class XhttpPool;
struct XhttpOptions;
}

// Bounds of one association's opening; zero or negative leaves a step to the caller's context.
struct DialLimits {
  base::Duration connect;    // each TCP connection of a first hop
  base::Duration handshake;  // each REALITY handshake; under xhttp also the opening requests
};

class Instance {
 public:
  // Checks the configuration; nothing runs yet. The clock (which must outlive the instance)
  // is the engine's for everything it times or stamps.
  static base::Result<std::shared_ptr<Instance>> New(Config cfg, base::Clock& clock = base::SystemClock());
  ~Instance();
  base::Status Start();
  // Closes the instance; later dials fail. Connections already made stay theirs to close.
  void Close();
  // A UDP destination dialled through the default outbound. The context (and the limits)
  // bound the first hop and the handshake; the context is handed to the system dialer.
  base::Result<std::unique_ptr<PacketConn>> DialUDP(const base::Context& ctx, const base::AddrPort& dest,
                                                    const DialLimits& limits = {});

  const Config& config() const { return cfg_; }

 private:
  Instance(Config cfg, base::Clock& clock, const std::array<uint8_t, 16>& uuid,
           std::shared_ptr<const detail::XhttpOptions> xhttp);
  const Config cfg_;
  base::Clock& clock_;
  const std::array<uint8_t, 16> uuid_;                      // the VLESS user id
  const std::shared_ptr<const detail::XhttpOptions> xhttp_;  // the checked split-HTTP settings, or none (TCP)
  const std::shared_ptr<detail::Spider> spider_;             // for connections that meet the real site
  std::mutex mu_;                       // guards started_, closed_ and xhttp_pool_
  bool started_ = false;
  bool closed_ = false;
  std::shared_ptr<detail::XhttpPool> xhttp_pool_;  // HTTP/2 connections its associations share
};

// ---- wire helpers, shared with test servers ----
// Port then address: 1 IPv4, 2 domain, 3 IPv6.
void AppendAddressPort(std::vector<uint8_t>& out, const Address& a, uint16_t port);
base::Result<std::array<uint8_t, 16>> ParseUUID(std::string_view text);

}  // namespace numir::xengine
