// Probe questions for a connected tunnel: DNS query messages and the judging of answers to
// them, raw HTTP/1.1 GET questions and the strict judging of their answers, and the trace
// pages that echo what the far server saw. Nothing here owns a socket or keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace numir::carryprobe {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline const base::Error ErrTarget = base::NewError("carryprobe: target cannot be asked");

// ---- DNS messages ----

// A standard recursive query for one name and type, class IN, id as given.
base::Result<Bytes> DNSQuery(uint16_t id, std::string_view name, uint16_t type);

struct Addrs {
  std::vector<base::IPAddr> addrs;
  bool ok = false;
};
// The addresses of the answer records of the asked type when msg is a well-formed answer to
// exactly that question (id, name, type, class IN); ok false otherwise.
Addrs DNSAddrs(ByteView msg, uint16_t id, std::string_view name, uint16_t type);

// True when msg answers the type-A question for name with at least one IPv4 address.
bool dnsAnswers(ByteView msg, uint16_t id, std::string_view name);

struct ReadName {
  // The labels in order, each as its bytes stand in the message (a label may hold a dot).
  std::vector<std::string> labels;
  size_t next = 0;  // the offset after the name
  bool ok = false;
  // The labels joined with "." and a final "." (the root alone is ".").
  std::string Text() const;
};
// Reads a possibly compressed name at off; at most eight backward pointers are followed.
ReadName readName(ByteView msg, size_t off, int depth);

// ---- HTTP questions ----

struct Target {
  std::string Host{};
  std::string Path{};
  std::string Kind{};
  std::string Name{};
  int64_t Bytes = 0;
  std::string SHA256{};
  std::string ContentType{};
  std::string Accept{};
};

// Fills its argument or fails; absent means the process CSPRNG.
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;

struct Judgement {
  bool passed = false;
  std::string why;
  int status = 0;
  int64_t length = 0;
  std::optional<carryprobe::Bytes> body;
};

class Question {
 public:
  const Target& target() const { return t_; }
  uint16_t id() const { return id_; }
  Bytes Request() const { return request_; }
  // Head and body bytes the caller reads at most.
  int64_t ReadLimit() const;
  // ended: the caller stopped reading because the server closed the connection.
  Judgement Judge(ByteView answer, bool ended) const;

 private:
  friend base::Result<Question> Ask(std::string_view user_agent, const RandomSource& random,
                                    const Target& t);
  Target t_;
  uint16_t id_ = 0;
  Bytes request_;
};

base::Result<Question> Ask(std::string_view user_agent, const RandomSource& random, const Target& t);

// The head may start its closing blank line at most this far into an answer.
inline constexpr int64_t kHeadLimit = 16384;
// Body bytes accepted for every kind but "exact_bytes".
inline constexpr int64_t kSmallBodyLimit = 4096;
inline constexpr int64_t kExactBytesMax = 1048576;

using TraceMap = std::map<std::string, std::string>;
std::optional<TraceMap> TraceFields(ByteView body);
std::optional<base::IPAddr> TraceAddr(ByteView body);

// Internal steps, exposed for their tests.
struct response {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;
  Bytes body;
  const std::vector<std::string>* values(const std::string& name) const;
  std::string first(const std::string& name) const;
};
std::optional<response> parseResponse(ByteView answer);
struct Deframed {
  std::string why;  // empty: body holds the framed body
  Bytes body;
};
Deframed deframe(const response& r, std::string_view kind, int64_t limit, bool ended);
Deframed dechunk(ByteView body, int64_t limit, bool ended);
bool noStore(const std::vector<std::string>* values);
bool mediaIs(std::string_view value, std::string_view wanted);
std::optional<TraceMap> traceFields(ByteView body);
bool traceEchoes(ByteView body, std::string_view host);

}  // namespace numir::carryprobe
