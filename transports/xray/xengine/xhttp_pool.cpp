/*
 * Hands HTTP/2 connections to associations and counts who is on each: Add registers a dialled one,
 * Take lends one still within its limits, Release returns it. One past its limits is retired, but
 * the pool closes it only at zero sessions, so associations on it can finish.
 */
#include "transports/xray/xengine/xhttp_pool.h"

#include <algorithm>

#include "transports/xray/xengine/xhttp.h"
#include "transports/xray/xengine/xhttp_h2.h"

namespace numir::xengine::detail {

XhttpPool::~XhttpPool() { Close(); }

bool XhttpPool::FitsLocked(const Entry& e) {
  if (e.retired || !e.conn->Accepting() || e.left_usage == 0) return false;
  if (e.max_requests > 0 && e.conn->Requests() >= e.max_requests) return false;
  // With max_secs 10, a connection 6 s old still fits and one 12 s old does not.
  if (e.max_secs > 0 && clock_.Monotonic() - e.born >= e.max_secs * base::Second) return false;
  return true;
}

std::shared_ptr<H2Conn> XhttpPool::Take() {
  std::lock_guard lk(mu_);
  std::vector<Entry*> free;
  for (auto& e : entries_) {
    if (!FitsLocked(e)) {
      e.retired = true;
      if (e.sessions == 0) e.conn->Close();
      continue;
    }
    // A full connection is skipped, not retired: it is offered again once a session leaves.
    if (e.max_concurrency == 0 || e.sessions < e.max_concurrency) free.push_back(&e);
  }
  if (closed_ || free.empty()) {
    std::erase_if(entries_, [](const Entry& e) { return e.retired && e.sessions == 0; });
    return nullptr;
  }
  Entry& e = *free[size_t(Draw({0, int64_t(free.size()) - 1}))];
  if (e.left_usage > 0) e.left_usage--;
  e.sessions++;
  // Copied before the erase below, which shifts entries_ and can invalidate e.
  std::shared_ptr<H2Conn> c = e.conn;
  std::erase_if(entries_, [](const Entry& e) { return e.retired && e.sessions == 0; });
  return c;
}

void XhttpPool::Add(const std::shared_ptr<H2Conn>& c, const XmuxSettings& x) {
  std::lock_guard lk(mu_);
  Entry e;
  e.conn = c;
  e.max_concurrency = Draw(x.max_concurrency);
  e.max_requests = Draw(x.h_max_request_times);
  e.max_secs = Draw(x.h_max_reusable_secs);
  int64_t reuse = Draw(x.c_max_reuse_times);
  // The adder is the first use: a draw of 2 leaves 1, 1 leaves 0, and 0 becomes -1, no limit.
  e.left_usage = reuse > 0 ? reuse - 1 : -1;
  e.born = clock_.Monotonic();
  e.sessions = 1;
  e.retired = closed_;
  entries_.push_back(std::move(e));
}

void XhttpPool::Release(const std::shared_ptr<H2Conn>& c) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.conn == c; });
  if (it == entries_.end()) return;
  if (--it->sessions > 0) return;
  if (!closed_ && FitsLocked(*it)) return;  // idle, kept
  it->conn->Close();
  entries_.erase(it);
}

void XhttpPool::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& e : entries_) {
    e.retired = true;
    if (e.sessions == 0) e.conn->Close();
  }
  // Entries in use stay so that Release can find and close them.
  std::erase_if(entries_, [](const Entry& e) { return e.sessions == 0; });
}

size_t XhttpPool::Size() {
  std::lock_guard lk(mu_);
  return size_t(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.retired; }));
}

}  // namespace numir::xengine::detail
