// The three IP Helper change notifications (interfaces, routes, unicast addresses), each
// callback observed into one coalescer.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/error.h"
#include "internal/iphelper/iphelper.h"
#include "internal/windowsnet/coalescer.h"

namespace numir::windowsnet {

class Watch {
 public:
  struct Entry {
    Coalescer* c = nullptr;
    std::string kind;
  };

  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Cancels the registrations once; no callback runs after it returns.
  void Stop();

 private:
  friend base::Result<std::unique_ptr<Watch>> Start(Coalescer* c, iphelper::Api& api);
  Watch(Coalescer* c, iphelper::Api& api) : c_(c), api_(api) {}

  Coalescer* c_;
  iphelper::Api& api_;
  std::mutex mu_;
  std::vector<iphelper::Handle> handles_;
  bool closed_ = false;
  // Handed to the system as the callbacks' context; kept until Stop.
  std::vector<std::unique_ptr<Entry>> cbs_;
};

// The coalescer is shared, not owned, and must outlive the watch.
base::Result<std::unique_ptr<Watch>> Start(Coalescer* c, iphelper::Api& api = iphelper::System());
// Stop on a watch that may be absent.
inline void Stop(Watch* w) {
  if (w) w->Stop();
}

}  // namespace numir::windowsnet
