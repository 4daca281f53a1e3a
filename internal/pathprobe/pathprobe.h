// The web carrier's adapter in the carrier registry: family "web" over TCP, with strictly
// decoded parameters.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "internal/base/json_codec.h"
#include "internal/carrier/carrier.h"
#include "internal/webclient/webclient.h"

namespace numir::pathprobe {

struct webParams {
  std::string serverName;
  std::string prefix;
  std::string psk;
  std::string certSha256;
  std::string spkiSha256;
  bool verifyChain = false;
  std::string fingerprint;

  static constexpr std::string_view kJsonName = "webParams";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("serverName", &webParams::serverName),
                      Field("prefix", &webParams::prefix),
                      Field("psk", &webParams::psk),
                      Field("certSha256", &webParams::certSha256, OmitEmpty),
                      Field("spkiSha256", &webParams::spkiSha256, OmitEmpty),
                      Field("verifyChain", &webParams::verifyChain, OmitEmpty),
                      Field("fingerprint", &webParams::fingerprint, OmitEmpty)};
  }
};

struct webOptions {
  std::string ServerName, Prefix;
  base::Bytes PSK, CertPin, SPKIPin;
  bool VerifyChain = false;
  std::string Fingerprint;
};

base::Result<webOptions> parseWebOptions(const base::json::Raw& params);

class webCarrier : public carrier::Carrier {
 public:
  explicit webCarrier(std::unique_ptr<webclient::Shim> s) : s_(std::move(s)) {}
  base::Status Close() override {
    s_->Close();
    return base::Ok();
  }
  std::string LocalAddr() override { return s_->LocalAddr(); }
  carrier::Stats Stats() override;
  bool Up() override { return s_->Up(); }
  webclient::Shim& shim() { return *s_; }

 private:
  std::unique_ptr<webclient::Shim> s_;
};

class webAdapter : public carrier::Adapter {
 public:
  std::string Family() const override { return "web"; }
  std::string L4() const override { return "tcp"; }
  base::Result<std::shared_ptr<carrier::Carrier>> Start(const base::Context& ctx, const carrier::Spec& spec) override;
  base::Status Validate(const base::json::Raw& params) override;
};

// Registers the "web" adapter in the program's registry, once per process: the program calls
// it at start (nothing registers by itself). Later calls do nothing.
void Register();

}  // namespace numir::pathprobe
