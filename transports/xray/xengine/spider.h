// The REALITY client's spider: what an ordinary visitor would do on the site that a connection
// reached instead of our server (its certificate was the site's own). Over that connection,
// HTTP/2 when the site chose it and HTTP/1.1 otherwise, it asks for the start path, then sends
// further visitors to the site's own pages that it learns from the pages it gets, new ones first.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "transports/xray/xengine/bytestream.h"
#include "transports/xray/xengine/xengine.h"

namespace numir::xengine::detail {

// The numbers come in pairs, each a range a value is drawn from: the padding (bytes of the
// "padding" cookie each request carries), the further visitors after the first page, the pages
// each of them asks for, the interval between those pages (milliseconds), and the pause before
// a dial that met the site fails (milliseconds).
class Spider {
 public:
  // The site's name, the start path and the numbers.
  explicit Spider(const RealitySettings& r);
  ~Spider();
  Spider(const Spider&) = delete;
  Spider& operator=(const Spider&) = delete;

  // Browses the site over `site` from a task of its own and closes it when done (at most a
  // minute later, or when the spider closes). Once the spider is closed it only closes it.
  void Visit(std::unique_ptr<ByteStream> site);
  // The pause before the dial fails, ended early with the context.
  void Pause(const base::Context& ctx);
  // Ends the visits under way and waits for them.
  void Close();

 private:
  void Browse(const base::Context& ctx, std::unique_ptr<ByteStream> site);
  // Adds the site's own pages that `page` links to.
  void Learn(std::string_view page);
  // A page of the site not yet seen on this visit when there is one, else any; now seen.
  std::string NextPath(std::set<std::string>& seen);

  const std::string host_;
  const std::array<int64_t, 10> y_;
  std::mutex mu_;  // guards paths_, known_ and closed_
  std::vector<std::string> paths_;  // the start path first
  std::set<std::string> known_;
  bool closed_ = false;
  base::TaskGroup visits_;
};

}  // namespace numir::xengine::detail
