// The control pipe's messages: one request and one response per connection, each a compact
// JSON object in one pipe message. Shared by the service (which decodes, validates,
// authorises and clips) and the desktop application (which only encodes requests and decodes
// responses).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"

namespace numir::windowsipc {

// Both sides compare this for equality, with no range of accepted versions. Raising it makes
// programs built with the old number and the new one refuse each other's messages.
inline constexpr int kProtocolVersion = 1;
// Largest request or response, in bytes.
inline constexpr size_t kMaxMessage = 65536;

using Op = std::string;
using Role = std::string;
using Phase = std::string;

// These texts travel in Request.op, so changing one breaks callers built with the old text. A new
// operation also needs an entry in kOps, and a look at the chunk and server rules in Validate and
// at the roles in Authorize.
inline constexpr std::string_view kOpStatus = "status";
inline constexpr std::string_view kOpConnect = "connect";
inline constexpr std::string_view kOpDisconnect = "disconnect";
inline constexpr std::string_view kOpRepair = "repair";
inline constexpr std::string_view kOpFullCarry = "full-carry";
inline constexpr std::string_view kOpDiagExport = "diag-export";
inline constexpr std::string_view kOpServerSelect = "server-select";

// The role is no field of Request: it is handed to Authorize beside the operation, so a caller
// cannot name its own in the message.
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleInteractive = "interactive";
// Has no branch in Authorize. It falls through to the final refusal, as any unlisted role does.
inline constexpr std::string_view kRoleUnknown = "unknown";

bool valid(std::string_view op);       // one of the seven operations
bool ValidPhase(std::string_view phase);  // one of the six phases

// What a caller may ask for. The defaults do not form a valid request: v is 0 and op is empty, and
// Validate refuses both. EncodeRequest fills in v, but the sender has to choose op.
struct Request {
  int64_t v = 0;
  Op op;
  // At most 200 bytes; a longer one gets the whole request refused, not clipped.
  std::string reason;
  // "auto" or a location id of at most 64 characters. Required for server-select and refused for
  // every other operation.
  std::string server;
  // From 0 to 127, and other than 0 only with diag-export.
  int64_t chunk = 0;
  static constexpr std::string_view kJsonName = "windowsipc.Request";
  // Ties each JSON name to its member. A member added to the struct but not listed here does not
  // travel, while operator== still compares it, so a decoded copy could differ from what was sent.
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("v", &Request::v), Field("op", &Request::op),
                      Field("reason", &Request::reason, OmitEmpty),
                      Field("server", &Request::server, OmitEmpty),
                      Field("chunk", &Request::chunk, OmitEmpty)};
  }
  // Compares v as well: a request built with v = 0 is not equal to its own encoded and decoded
  // copy, which carries 1.
  friend bool operator==(const Request&, const Request&) = default;
};

// One entry of ServersStatus::locations. Redact drops the entry whole when its country is not two
// letters.
struct ServerLocation {
  // Clipped to 64 bytes, the same length Validate allows in Request.server, so an id within that
  // limit reaches the caller uncut and can be sent back to select the location.
  std::string id;
  std::string country;
  int64_t n = 0;
  bool available = false;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("id", &ServerLocation::id), Field("country", &ServerLocation::country),
                      Field("n", &ServerLocation::n, base::json::OmitEmpty),
                      Field("available", &ServerLocation::available)};
  }
  friend bool operator==(const ServerLocation&, const ServerLocation&) = default;
};

// Held as an optional in ServersStatus, since Redact takes the whole place away when its country
// is unusable.
struct ServerPlace {
  std::string country;
  int64_t n = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("country", &ServerPlace::country),
                      Field("n", &ServerPlace::n, base::json::OmitEmpty)};
  }
  friend bool operator==(const ServerPlace&, const ServerPlace&) = default;
};

struct PlaceState {
  // After Redact, state is empty, "home", "fallback" or "unavailable". The two countries are two
  // capital letters or empty; here a bad country clears only its own field.
  std::string state, placeId, placeCountry, liveCountry;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("state", &PlaceState::state, OmitEmpty),
                      Field("placeId", &PlaceState::placeId, OmitEmpty),
                      Field("placeCountry", &PlaceState::placeCountry, OmitEmpty),
                      Field("liveCountry", &PlaceState::liveCountry, OmitEmpty)};
  }
  friend bool operator==(const PlaceState&, const PlaceState&) = default;
};

struct ServersStatus {
  // At most 64 after Redact, in their original order.
  std::vector<ServerLocation> locations;
  // Absent means there is no place to show; Redact also clears these two when the country does not
  // pass clipCountry.
  std::optional<ServerPlace> live;
  std::optional<ServerPlace> trying;
  bool fresh = false;
  std::string selected;
  std::optional<PlaceState> place;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("locations", &ServersStatus::locations, OmitEmpty),
                      Field("live", &ServersStatus::live, OmitEmpty),
                      Field("trying", &ServersStatus::trying, OmitEmpty),
                      Field("fresh", &ServersStatus::fresh),
                      Field("selected", &ServersStatus::selected, OmitEmpty),
                      Field("place", &ServersStatus::place, OmitEmpty)};
  }
  friend bool operator==(const ServersStatus&, const ServersStatus&) = default;
};

// The result of one check inside CarryFull. Redact bounds the two texts, outcome to 16 bytes and
// why to 120, and leaves the numbers as they are.
struct CarryStep {
  std::string outcome;
  int64_t ms = 0;
  int64_t bytes = 0;
  std::string why;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("outcome", &CarryStep::outcome), Field("ms", &CarryStep::ms, OmitEmpty),
                      Field("bytes", &CarryStep::bytes, OmitEmpty),
                      Field("why", &CarryStep::why, OmitEmpty)};
  }
  friend bool operator==(const CarryStep&, const CarryStep&) = default;
};

struct CarryFull {
  std::string verdict;
  // Redact goes through these eight by name. A ninth step has to be added there as well as in
  // JsonFields, or its texts go out without a limit.
  CarryStep smallHttps, exact64k, exact1m, dns, egressV4, egressV6, dnsLeak, recheck60s;
  int64_t tookMs = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("verdict", &CarryFull::verdict),
                      Field("smallHttps", &CarryFull::smallHttps),
                      Field("exact64k", &CarryFull::exact64k),
                      Field("exact1m", &CarryFull::exact1m), Field("dns", &CarryFull::dns),
                      Field("egressV4", &CarryFull::egressV4),
                      Field("egressV6", &CarryFull::egressV6),
                      Field("dnsLeak", &CarryFull::dnsLeak),
                      Field("recheck60s", &CarryFull::recheck60s),
                      Field("tookMs", &CarryFull::tookMs)};
  }
  friend bool operator==(const CarryFull&, const CarryFull&) = default;
};

struct CarryStatus {
  std::string state;
  // Held to 40 bytes, against 120 for the why of a single step, and replaced whole when it looks
  // like a secret.
  std::string why;
  int64_t terminalToCarryMs = 0;
  int64_t lastProvenUnixMs = 0;
  // Absent when there is no full result to report; Redact then skips the steps.
  std::optional<CarryFull> full;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("state", &CarryStatus::state), Field("why", &CarryStatus::why, OmitEmpty),
                      Field("terminalToCarryMs", &CarryStatus::terminalToCarryMs, OmitEmpty),
                      Field("lastProvenUnixMs", &CarryStatus::lastProvenUnixMs, OmitEmpty),
                      Field("full", &CarryStatus::full, OmitEmpty)};
  }
  friend bool operator==(const CarryStatus&, const CarryStatus&) = default;
};

struct AcceptanceStatus {
  std::string state;
  bool ran = false;
  std::string acceptance;
  std::string verdict;
  // Keyed by check name. Only names in kAcceptanceChecks survive Redact, and they differ from the
  // members of CarryFull: "body64KiB" here, exact64k there. A key spelled the other way disappears
  // without an error.
  std::map<std::string, std::string> checks;
  // Filtered by the same names as checks, but each map on its own, so a check may have a result
  // and no reason. The texts may be longer here: 120 bytes against 16.
  std::map<std::string, std::string> why;
  int64_t elapsedMs = 0;
  bool recorded = false;
  std::string error;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("state", &AcceptanceStatus::state), Field("ran", &AcceptanceStatus::ran),
                      Field("acceptance", &AcceptanceStatus::acceptance, OmitEmpty),
                      Field("verdict", &AcceptanceStatus::verdict, OmitEmpty),
                      Field("checks", &AcceptanceStatus::checks, OmitEmpty),
                      Field("why", &AcceptanceStatus::why, OmitEmpty),
                      Field("elapsedMs", &AcceptanceStatus::elapsedMs, OmitEmpty),
                      Field("recorded", &AcceptanceStatus::recorded),
                      Field("error", &AcceptanceStatus::error, OmitEmpty)};
  }
  friend bool operator==(const AcceptanceStatus&, const AcceptanceStatus&) = default;
};

// A message with its texts in two sets. Redact clips each field to its own length, from 16 bytes
// for severity and action to 1200 for a body, without the search for secrets that error texts get.
struct NoticeCard {
  // FirstNotice compares key with the dismissed list exactly. A key over 80 bytes arrives cut and
  // marked, so the list must hold that same cut form.
  std::string id, key, severity, titleRu, titleEn, bodyRu, bodyEn, action;
  bool dismissible = false;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("id", &NoticeCard::id), Field("key", &NoticeCard::key),
                      Field("severity", &NoticeCard::severity),
                      Field("titleRu", &NoticeCard::titleRu), Field("titleEn", &NoticeCard::titleEn),
                      Field("bodyRu", &NoticeCard::bodyRu), Field("bodyEn", &NoticeCard::bodyEn),
                      Field("action", &NoticeCard::action, base::json::OmitEmpty),
                      Field("dismissible", &NoticeCard::dismissible)};
  }
  friend bool operator==(const NoticeCard&, const NoticeCard&) = default;
};

// A flag and a number with no text in them, so Redact has nothing to clip here.
struct ClockState {
  bool bad = false;
  int64_t skewS = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("bad", &ClockState::bad),
                      Field("skewS", &ClockState::skewS, base::json::OmitEmpty)};
  }
  friend bool operator==(const ClockState&, const ClockState&) = default;
};

// The state sent in every response, refusals included. Producers fill it freely; EncodeResponse
// clips its own copy just before writing, so the producer's status keeps the full texts.
struct Status {
  int64_t v = 0;
  // Empty by default, which is not among the phases ValidPhase accepts, so a status has to be
  // given one. OK and Fail do not set it.
  Phase phase;
  // The underscore is there because protected is a C++ keyword; the JSON name has none.
  bool protected_ = false;
  bool desiredOn = false;
  std::string node;
  std::string transport;
  int64_t rung = 0;
  std::string since;
  // Free text, replaced whole if it holds a token or a UUID, otherwise clipped to 300 bytes.
  std::string lastError;
  int64_t nextAttemptInSec = 0;
  int64_t handshakeAgeSec = 0;
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  int64_t countersAtUnixMs = 0;
  int64_t sessionStartUnixMs = 0;
  std::string policySource;
  std::string policyRevision;
  std::string build;
  std::string clientId;
  // An optional keeps "nothing to report" apart from a part whose fields all hold their defaults.
  // Code that reads these parts has to test for them first, as Redact does.
  std::optional<ServersStatus> servers;
  std::optional<CarryStatus> carry;
  std::optional<AcceptanceStatus> acceptance;
  // Order is priority: Redact keeps the first five, EncodeResponse gives up cards from the end
  // when space runs out, and FirstNotice picks from the front. The card that matters most belongs
  // first.
  std::vector<NoticeCard> notices;
  std::optional<ClockState> clock;
  static constexpr std::string_view kJsonName = "windowsipc.Status";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{
        Field("v", &Status::v), Field("phase", &Status::phase),
        Field("protected", &Status::protected_), Field("desiredOn", &Status::desiredOn),
        Field("node", &Status::node, OmitEmpty), Field("transport", &Status::transport, OmitEmpty),
        Field("rung", &Status::rung), Field("since", &Status::since, OmitEmpty),
        Field("lastError", &Status::lastError, OmitEmpty),
        Field("nextAttemptInSec", &Status::nextAttemptInSec, OmitEmpty),
        Field("handshakeAgeSec", &Status::handshakeAgeSec),
        Field("rxBytes", &Status::rxBytes, OmitEmpty), Field("txBytes", &Status::txBytes, OmitEmpty),
        Field("countersAtUnixMs", &Status::countersAtUnixMs, OmitEmpty),
        Field("sessionStartUnixMs", &Status::sessionStartUnixMs, OmitEmpty),
        Field("policySource", &Status::policySource, OmitEmpty),
        Field("policyRevision", &Status::policyRevision, OmitEmpty),
        Field("build", &Status::build, OmitEmpty), Field("clientId", &Status::clientId, OmitEmpty),
        Field("servers", &Status::servers, OmitEmpty), Field("carry", &Status::carry, OmitEmpty),
        Field("acceptance", &Status::acceptance, OmitEmpty),
        Field("notices", &Status::notices, OmitEmpty), Field("clock", &Status::clock, OmitEmpty)};
  }
  friend bool operator==(const Status&, const Status&) = default;
};

// One piece of a diagnostics export. It shares the 65536 bytes of a message with the status and
// the JSON around it. If the whole is still too large once the notices are gone, EncodeResponse
// sends an error in its place, so a piece has to leave room for the rest.
struct DiagChunk {
  int64_t index = 0;
  int64_t count = 0;
  int64_t size = 0;
  std::string sha256;
  std::string data;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("index", &DiagChunk::index), Field("count", &DiagChunk::count),
                      Field("size", &DiagChunk::size), Field("sha256", &DiagChunk::sha256),
                      Field("data", &DiagChunk::data)};
  }
  friend bool operator==(const DiagChunk&, const DiagChunk&) = default;
};

struct Response {
  int64_t v = 0;
  // False until set, so a response nobody filled in reads as a refusal.
  bool ok = false;
  std::string error;
  // Not marked OmitEmpty below, unlike error and diag, so a refusal is expected to carry a status
  // too; MinimalStatus provides one.
  Status status;
  std::optional<DiagChunk> diag;
  static constexpr std::string_view kJsonName = "windowsipc.Response";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("v", &Response::v), Field("ok", &Response::ok),
                      Field("error", &Response::error, OmitEmpty), Field("status", &Response::status),
                      Field("diag", &Response::diag, OmitEmpty)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// Checks only the size. A wrong operation or a missing server is encoded all the same and refused
// by DecodeRequest at the other end.
base::Result<std::string> EncodeRequest(Request req);
// On an error the request is the empty request.
base::Result<Request> DecodeRequest(std::string_view bytes);
// Takes the response by value, because clipping and dropping notices change it. Too large a status
// is no error here: the caller gets a valid message holding kOversizeText.
base::Result<std::string> EncodeResponse(Response resp);
base::Result<Response> DecodeResponse(std::string_view bytes);

// An empty Error means yes, in this function and the next. Validate looks only at the form of a
// request; whether a location or chunk exists is not checked.
base::Error Validate(const Request& req);
base::Error Authorize(std::string_view op, std::string_view role);

// The clipped copy of a status; clipping twice changes nothing more.
Status Redact(Status s);
// Keeps at most n bytes and marks a cut with "…".
std::string clip(std::string_view text, size_t n);
// Two letters A to Z, upper-cased; anything else is empty.
std::string clipCountry(std::string_view country);
// The shortest run of Base64 or URL-safe Base64 characters taken for a token or a key.
inline constexpr size_t kSecretRun = 40;
// A run of kSecretRun or more Base64 or URL-safe Base64 characters, or a UUID.
bool looksSecret(std::string_view text);

inline constexpr std::string_view kUnsafeErrorText = "an error whose text could not be shown safely";
// The shorter stand-in for the texts limited to fewer bytes than the sentence above.
inline constexpr std::string_view kUnsafeShortText = "a text that could not be shown safely";
inline constexpr std::string_view kOversizeText =
    "the service produced a status larger than the protocol allows";

// The status of a request refused before the handler ran.
Status MinimalStatus();
Response OK(Status status);
Response Fail(Status status, std::string message);

// The first card still to be shown, as a copy, or nothing when there are no cards or all were
// dismissible and dismissed. With "a" dismissible and both "a" and "b" in the list, a fixed card
// "b" is the answer.
std::optional<NoticeCard> FirstNotice(const std::vector<NoticeCard>& cards,
                                      const std::vector<std::string>& dismissed);

}  // namespace numir::windowsipc
