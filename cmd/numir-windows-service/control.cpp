#include "cmd/numir-windows-service/control.h"

#include "internal/base/os.h"

namespace numir::service {

namespace {

const base::Error ErrNoDiscovery = base::NewError("this build carries no control-plane discovery");

// The core's own lines carry "numir: "; the service log adds "core: " in front.
class coreLogger final : public mobile::Logger {
 public:
  explicit coreLogger(LogFunc log) : log_(std::move(log)) {}
  void Log(const std::string& line) override {
    if (log_) log_("core: " + line);
  }

 private:
  const LogFunc log_;
};

constexpr std::string_view kNoDirectory =
    R"({"error":{"reason":"unavailable","message":"this build carries no server directory"}})";

class portableClient final : public PortableClient {
 public:
  explicit portableClient(mobile::Client& c) : c_(c) {}
  std::string ServersJSON() override { return std::string(kNoDirectory); }
  std::string LiveServerJSON(std::string_view) override { return std::string(kNoDirectory); }
  std::string StatusJSON() override { return c_.StatusJSON(); }
  std::string SelectServerJSON(std::string_view) override { return std::string(kNoDirectory); }
  std::string ClockJSON() override { return c_.ClockJSON(); }
  std::string LastDocumentJSON() override { return c_.LastDocumentJSON(); }

 private:
  mobile::Client& c_;
};

}  // namespace

realControl::realControl(std::string state_dir, LogFunc log)
    : state_dir_(std::move(state_dir)),
      c_(mobile::NewClient(state_dir_, std::make_shared<coreLogger>(log))),
      log_(std::move(log)),
      lkg_path_(base::Join(state_dir_, "policy-lkg.txt")) {}

base::Status realControl::Applied() { return c_->Applied(); }

base::Result<bool> realControl::AttemptFailed(const std::string& reason) { return c_->AttemptFailed(reason); }

base::Result<windowsfsm::Bootstrap> realControl::Bootstrap() {
  std::lock_guard lock(mu_);
  windowsfsm::Bootstrap b;
  b.Provenance.push_back("doors: none (" + ErrNoDiscovery.message() + "; state directory " + state_dir_ + ")");
  return b;
}

base::Result<windowsfsm::Discovery> realControl::Discover(int64_t) {
  std::lock_guard lock(mu_);
  return base::Fail(ErrNoDiscovery);
}

base::Status realControl::Settle(const windowsfsm::ProofInput&) {
  std::lock_guard lock(mu_);
  return base::Fail(ErrNoDiscovery);
}

base::Status realControl::Reset() {
  std::lock_guard lock(mu_);
  (void)base::Remove(lkg_path_);  // a stale policy is only a cache
  return c_->Reset();
}

std::unique_ptr<realControl> newControl(std::string state_dir, LogFunc log) {
  return std::make_unique<realControl>(std::move(state_dir), std::move(log));
}

std::unique_ptr<PortableClient> portableClientOf(realControl& ctl) {
  return std::make_unique<portableClient>(ctl.client());
}

}  // namespace numir::service
