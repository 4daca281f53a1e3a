// The service's side of the user's chosen place: it asks the portable client whether the
// live node serves the chosen place, shows the answer in the status's servers part, and moves
// the connection when the user chooses again or when a place fallen back from answers again.
// Moves are one per 10 seconds; one wanted inside that time is carried out when it has passed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/numir-windows-service/handler.h"
#include "cmd/numir-windows-service/service.h"
#include "internal/base/duration.h"
#include "internal/base/net.h"
#include "internal/base/time.h"

namespace numir::windowsroute {
class IPHelper;
}

namespace numir::service {

inline constexpr base::Duration kPlaceMoveSpacing = 10 * base::Second;
inline constexpr base::Duration kPlaceAskSpacing = 58 * base::Second;
inline constexpr base::Duration kPlaceTickFirst = 30 * base::Second;
inline constexpr base::Duration kPlaceTickEvery = 60 * base::Second;
// An answer longer than this is not a place answer.
inline constexpr size_t kPlaceAnswerLimit = 64 * 1024;

struct placeAnswer {
  std::string state, placeId, placeCountry, liveCountry;
  bool ret = false;  // "return": the chosen place answers again
  bool ok = false;
  friend bool operator==(const placeAnswer&, const placeAnswer&) = default;
};

struct placeNet {
  bool HasV4 = false;
  bool HasV6 = false;
  std::string ID;
  friend bool operator==(const placeNet&, const placeNet&) = default;
};

// Not usable (ok false) when the reply does not decode, carries an error, has no state or is
// oversized.
placeAnswer parsePlaceAnswer(std::string_view json);
// "connected", "moving" or "off".
std::string placePhaseWord(std::string_view phase);
std::string placeCtx(std::string_view phase_word, std::string_view live, bool v4, bool v6, std::string_view net_id);

// The routes toward two public resolvers that the machine would take outside its own adapter
// ("NUMIR"), as a short digest.
inline constexpr std::string_view kPlaceProbe4 = "1.1.1.1";
inline constexpr std::string_view kPlaceProbe6 = "2606:4700:4700::1111";
placeNet placeNetSign(windowsroute::IPHelper& ip);

// The status's place for a stored manual choice the servers part does not show as selected;
// it also sets the part's selected id.
std::optional<ipc::PlaceState> storedChoiceOf(ipc::ServersStatus& view, const storedSelection& stored);

struct rerouteGate {
  std::optional<base::Time> last;
  bool pending = false;

  struct verdict {
    bool allowed = false;
    base::Duration wait;
  };
  verdict ask(base::Time now);
  void cancel() { pending = false; }
  // Whether a put-off move was pending; when it was, it is now carried out at now.
  bool fire(base::Time now);
};

class placeFlow final : public PlaceFlow {
 public:
  struct hooks {
    // The portable client's question (live node, context JSON) -> answer JSON; may be empty.
    std::function<std::string(std::string_view live, std::string_view ctx)> core;
    std::function<placeNet()> net;  // may be empty
    std::function<void(std::string_view reason)> reroute;
    // Runs the action once after the delay on a task of its own; may be empty.
    std::function<void(base::Duration, std::function<void()>)> later;
    LogFunc log;
  };

  placeFlow(base::Clock& clock, hooks h) : clock_(clock), h_(std::move(h)) {}

  void chose(std::string_view server, const ipc::Status& snapshot) override;
  void connected() override;
  std::optional<ipc::PlaceState> observeList(const ipc::ServersStatus& view, const ipc::Status& so_far) override;
  std::optional<ipc::PlaceState> storedChoice(ipc::ServersStatus& view, const storedSelection& stored) override {
    return storedChoiceOf(view, stored);
  }
  std::optional<ipc::PlaceState> observe(const ipc::Status& s);
  void tick(const ipc::Status& s);
  // The put-off move, run by the timer.
  void owed();

 private:
  struct observed {
    std::optional<ipc::PlaceState> shown;
    bool move = false;
  };
  observed observeLocked(const ipc::Status& s);
  placeAnswer askLocked(const ipc::Status& s);
  bool moveLocked();
  bool goneLocked(const ipc::ServersStatus& view, const ipc::Status& s);
  std::optional<ipc::PlaceState> shownLocked() const;
  void line(const std::string& text) {
    if (h_.log) h_.log(text);
  }

  base::Clock& clock_;
  const hooks h_;
  std::mutex mu_;  // guards everything below; never held while reroute runs
  int64_t choice_ = 0;
  int64_t walk_ = 0;
  int64_t done_ = -1;
  std::string phase_;
  std::string live_;
  int64_t session_ = 0;
  placeAnswer ans_;
  rerouteGate gate_;
  std::optional<base::Time> asked_at_;
  std::string gone_asked_;
};

}  // namespace numir::service
