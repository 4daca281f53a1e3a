#include "cmd/numir-windows-service/catalogue.h"

#include "internal/base/format.h"
#include "internal/base/trim_space.h"
#include "internal/boundedlog/boundedlog.h"

namespace numir::service {

bool catalogueAsk::request(std::string_view reason) {
  if (!ask_) return false;
  base::Time now = clock_.Now();
  {
    std::lock_guard g(mu_);
    if (running_) return false;
    if (last_at_) {
      base::Duration since = now.Sub(*last_at_);
      // A clock set back before the last request does not hold the next one back.
      if (since >= base::Duration(0) && since < kCatalogueSpacing) return false;
    }
    running_ = true;
    last_at_ = now;
  }
  spawn_([this, now, why = std::string(reason)](const base::Context& ctx) {
    auto [text, err] = ask_(ctx, now);
    {
      std::lock_guard g(mu_);
      running_ = false;
    }
    // The answer's text and the error may carry a server's words: they stay on one line.
    if (!err.ok()) {
      line("servers: the catalogue was asked (" + why + ") and not received: " + boundedlog::logSafe(err.message()));
      return;
    }
    line("servers: the catalogue was asked (" + why + "): " + boundedlog::logSafe(text));
    if (done_) done_();
  });
  return true;
}

void catalogueAsk::afterSync() {
  if (!auto_ || auto_()) (void)request("after sync");  // a refusal is silent
}

void catalogueAsk::observe(const ipc::Status& so_far) {
  bool due = false;
  {
    std::lock_guard g(mu_);
    due = so_far.phase == "connected" && (phase_ != "connected" || so_far.sessionStartUnixMs != session_);
    phase_ = so_far.phase;
    session_ = so_far.sessionStartUnixMs;
  }
  if (due) (void)request("after connect");  // a refusal is silent
}

bool autoChoice(std::string_view stored_id) {
  std::string_view t = base::TrimSpace(stored_id);
  return t.empty() || t == "auto";
}

}  // namespace numir::service
