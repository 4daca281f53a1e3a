// The service's requests for a fresh server catalogue: one at a time, at least five minutes
// apart, each on a task of its own so that no caller waits for the network.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/numir-windows-service/handler.h"
#include "cmd/numir-windows-service/service.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace numir::service {

inline constexpr base::Duration kCatalogueSpacing = 5 * base::Minute;

class catalogueAsk final : public CatalogueRequest {
 public:
  // The ask ends with the context its task is given, which ends when the service stops.
  using AskFunc = std::function<std::pair<std::string, base::Error>(const base::Context& ctx, base::Time now)>;
  using SpawnFunc = std::function<void(std::function<void(const base::Context&)>)>;

  // auto_choice and done may be empty; without ask nothing is ever asked.
  catalogueAsk(base::Clock& clock, AskFunc ask, std::function<bool()> auto_choice, std::function<void()> done,
               LogFunc log, SpawnFunc spawn)
      : clock_(clock),
        ask_(std::move(ask)),
        auto_(std::move(auto_choice)),
        done_(std::move(done)),
        log_(std::move(log)),
        spawn_(std::move(spawn)) {}

  // True when a request was started.
  bool request(std::string_view reason);
  // After every configuration sync that succeeded.
  void afterSync();
  void observe(const ipc::Status& so_far) override;
  void windowOpened() override { (void)request("window opened"); }  // a refusal is silent

 private:
  void line(const std::string& text) {
    if (log_) log_(text);
  }

  base::Clock& clock_;
  const AskFunc ask_;
  const std::function<bool()> auto_;
  const std::function<void()> done_;
  const LogFunc log_;
  const SpawnFunc spawn_;
  std::mutex mu_;  // guards running_, last_at_, phase_ and session_
  bool running_ = false;
  std::optional<base::Time> last_at_;
  std::string phase_;
  int64_t session_ = 0;
};

// True when the stored choice, trimmed of white space, is empty or "auto".
bool autoChoice(std::string_view stored_id);

}  // namespace numir::service
