// The HTTP/2 connections of one engine instance, shared by its associations within the
// multiplexing limits drawn for each connection when it opens.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/time.h"
#include "transports/xray/xengine/xengine.h"

namespace numir::xengine::detail {

class H2Conn;

class XhttpPool {
 public:
  // The clock (the engine's) times each connection's reuse.
  explicit XhttpPool(base::Clock& clock) : clock_(clock) {}
  ~XhttpPool();
  // A connection a new association may use, or nullptr; the caller gives it back by Release.
  std::shared_ptr<H2Conn> Take();
  // A new connection, taken by the association that dialled it.
  void Add(const std::shared_ptr<H2Conn>& c, const XmuxSettings& x);
  void Release(const std::shared_ptr<H2Conn>& c);
  // Closes the idle connections; those in use close when their last association goes.
  void Close();
  // Connections offered to new associations.
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<H2Conn> conn;
    // Limits drawn when it opened (0: none).
    int64_t max_concurrency = 0, max_requests = 0, max_secs = 0;
    int64_t left_usage = -1;  // associations that may still take it (-1: any number)
    int64_t sessions = 0;     // associations using it now
    base::MonoTime born{};
    bool retired = false;  // offered no more; closed once its last association goes
  };
  // Under mu_; takes the connection's own lock.
  bool FitsLocked(const Entry& e);

  base::Clock& clock_;
  std::mutex mu_;  // guards entries_ and closed_; taken before a connection's own lock
  std::vector<Entry> entries_;
  bool closed_ = false;
};

}  // namespace numir::xengine::detail
