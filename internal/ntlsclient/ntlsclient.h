// The ntls carrier: a relay client whose TLS stream opens with a named browser hello and
// whose server certificate is held to the pins of the ntls payload.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/ndial/ndial.h"
#include "internal/ntls/ntls.h"
#include "internal/relay/relay.h"

namespace numir::ntlsclient {

inline const base::Error ErrNoConfig = base::NewError("ntlsclient: no configuration");
inline const base::Error ErrUnknownFingerprint = base::NewError("ntlsclient: unknown ClientHello fingerprint");
inline const base::Error ErrNoCert = base::NewError("ntlsclient: peer sent no certificate");

inline constexpr std::string_view kDefaultFingerprint = "chrome_2609";

struct Status {
  bool Running = false;
  bool Up = false;
  std::string State;
  std::string ProfileID;
  std::string Endpoint;
  std::string EndpointID;
  std::string ServerName;
  std::string Fingerprint;
  std::string LocalAddr;
  int64_t Sessions = 0;
  int64_t Reconnects = 0;
  int64_t FramesOut = 0;
  int64_t FramesIn = 0;
  int64_t BeatsOut = 0;
  int64_t BeatsIn = 0;
  int64_t Stalls = 0;
  int64_t QuietMs = 0;
  std::string LastError;
  int64_t UptimeMs = 0;
  int64_t Endpoints = 0;
  int64_t ForeignDropped = 0;

  static constexpr std::string_view kJsonName = "Status";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("running", &Status::Running),
                      Field("up", &Status::Up),
                      Field("state", &Status::State),
                      Field("profileId", &Status::ProfileID, OmitEmpty),
                      Field("endpoint", &Status::Endpoint, OmitEmpty),
                      Field("endpointId", &Status::EndpointID, OmitEmpty),
                      Field("serverName", &Status::ServerName, OmitEmpty),
                      Field("fingerprint", &Status::Fingerprint, OmitEmpty),
                      Field("localAddr", &Status::LocalAddr, OmitEmpty),
                      Field("sessions", &Status::Sessions),
                      Field("reconnects", &Status::Reconnects),
                      Field("framesOut", &Status::FramesOut),
                      Field("framesIn", &Status::FramesIn),
                      Field("beatsOut", &Status::BeatsOut, OmitEmpty),
                      Field("beatsIn", &Status::BeatsIn, OmitEmpty),
                      Field("stalls", &Status::Stalls, OmitEmpty),
                      Field("quietMs", &Status::QuietMs),
                      Field("lastError", &Status::LastError, OmitEmpty),
                      Field("uptimeMs", &Status::UptimeMs),
                      Field("endpoints", &Status::Endpoints),
                      Field("foreignDropped", &Status::ForeignDropped, OmitEmpty)};
  }
};

// The hello profile names this build offers, sorted.
std::vector<std::string> Fingerprints();
base::Result<std::string> helloFor(std::string_view name);
// Milliseconds since t by now; -1 for the zero time.
int64_t quietMs(base::Time t, base::Time now);

// The pinned browser-hello handshake over conn.
base::Result<std::unique_ptr<ndial::Conn>> handshake(const base::Context& ctx, base::Conn conn,
                                                     const std::string& profile, const std::string& server_name,
                                                     const std::vector<std::string>& alpn, uint16_t floor,
                                                     std::function<base::Error(base::ByteView)> pin_check);

// The same handshake towards one endpoint of the payload, for server checks.
base::Result<std::unique_ptr<ndial::Conn>> HandshakeEndpoint(const base::Context& ctx, base::Conn conn,
                                                             const ntls::Config* payload,
                                                             const ntls::Endpoint& endpoint);

// One running carrier. A default-constructed Shim stands for a missing one: it answers
// empty, false and the all-zero status.
class Shim {
 public:
  Shim() = default;
  std::string LocalAddr() const { return cl_ ? cl_->LocalAddr() : ""; }
  bool Up() const { return cl_ && cl_->Up(); }
  bool Proven() const { return cl_ && cl_->Proven(); }
  std::string Remote() const { return cl_ ? cl_->Remote() : ""; }
  bool FirstPassExhausted() const { return cl_ && cl_->FirstPassExhausted(); }
  std::string FirstPassReport() const { return cl_ ? cl_->FirstPassReport() : ""; }
  base::Status Close() { return cl_ ? cl_->Close() : base::Ok(); }
  std::string StatusJSON() const;
  relay::Client* client() const { return cl_.get(); }

 private:
  friend base::Result<std::unique_ptr<Shim>> Start(const ntls::Config*, std::string, relay::DialFunc,
                                                   localpeer::PortFunc, base::Duration, base::Duration,
                                                   std::function<void(const std::string&)>, base::Clock*);
  std::unique_ptr<relay::Client> cl_;
  ntls::Config cfg_;
  base::Time from_;
  base::Clock* clock_ = &base::SystemClock();
};

base::Result<std::unique_ptr<Shim>> Start(const ntls::Config* payload, std::string local_udp, relay::DialFunc dial,
                                          localpeer::PortFunc accept_from, base::Duration first_pass_dial,
                                          base::Duration first_pass_up,
                                          std::function<void(const std::string&)> log_to,
                                          base::Clock* clock = nullptr);

}  // namespace numir::ntlsclient
