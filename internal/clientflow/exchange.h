// Door exchanges: signed JSON requests, POST and GET of JSON with browser headers, a 1 MiB
// cap on answers and a stall guard, and the error kinds that tell a door that did not
// deliver from one that answered badly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/json_codec.h"
#include "internal/clientflow/transport.h"

namespace numir::clientflow {

inline constexpr size_t kMaxAnswerBytes = 1 << 20;
inline constexpr size_t kMaxErrorBodyBytes = 4096;
inline constexpr size_t kBodyPiece = 32 << 10;
inline constexpr base::Duration kPieceWait = 3 * base::Second;

// A door answered GET with a status other than 200; found with base::As<statusError>.
struct statusError {
  std::string URL;
  int StatusCode = 0;
  std::string Body;
  std::string Method;
  std::string Error() const;
};
base::Error makeStatusError(statusError e);

// The request never got an answer from the door (the transport's error, same text).
struct unreachableError {};
base::Error makeUnreachableError(base::Error err);

// The answer stopped flowing.
struct stalledError {
  uint64_t got = 0;
};
base::Error makeStalledError(base::Error err, uint64_t got);

bool doorDidNotDeliver(const base::Error& err);

// One per exchange: the connection the request went out on, for the body's read deadlines.
class stallGuard {
 public:
  explicit stallGuard(std::string route) : route_(std::move(route)) {}
  void set(std::shared_ptr<doorConn> c);
  // The zero Time clears the deadline; nothing happens before a connection is reported.
  void deadline(base::Time t);
  void deadlineAfter(base::Duration d);
  void point(std::string_view stage, std::string_view detail) const;

 private:
  std::mutex mu_;
  std::shared_ptr<doorConn> c_;
  std::string route_;
};

// Reads up to limit bytes, each piece under a fresh 3 s deadline when a guard is given. On
// an error the bytes that arrived are kept beside it.
struct bodyRead {
  std::string bytes;
  base::Error err;
};
bodyRead readDoorBody(base::http::Body& r, size_t limit, stallGuard* g);

// Where an answer's JSON goes; empty means nowhere.
using jsonDest = std::function<base::Status(std::string_view)>;
template <class T>
jsonDest into(T* out) {
  return [out](std::string_view text) { return base::json::Unmarshal(text, *out); };
}

// The request map of a signed request; "sig" is removed from it.
using requestMap = std::map<std::string, base::json::Value>;
base::Result<std::string> signedRequest(requestMap* m, base::ByteView seed);

using headerSink = std::function<void(const base::http::Header&)>;

struct postResult {
  int status = 0;
  base::Error err;
};
postResult postJSONH(DoorClient& c, std::string_view url, std::string_view body, const jsonDest& v,
                     const headerSink& h);
postResult postJSON(DoorClient& c, std::string_view url, std::string_view body, const jsonDest& v);
base::Status getJSON(DoorClient& c, std::string_view url, const jsonDest& v);

// "https://host:port/path?query" into its parts.
base::Result<base::http::URL> parseURL(std::string_view url);

}  // namespace numir::clientflow
