// IP Helper's procedures over rtnetlink, for running the route and watch code against a
// real kernel inside a network namespace. Interfaces get LUIDs as Windows builds them: the
// interface type in the top 16 bits and the index in the 24 bits below.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/iphelper/iphelper.h"

namespace numir::iphelper {
namespace {

constexpr uint64_t kIfTypeOther = 1;
constexpr uint64_t kIfTypeEthernet = 6;
constexpr uint64_t kIfTypeLoopback = 24;
constexpr uint64_t kIfTypeVirtual = 53;  // what a Wintun adapter reports

// The type becomes part of the LUID, so two devices with the same index but different ARPHRD
// values get different LUIDs. A TUN device, which has no link header, reports ARPHRD_NONE and so
// passes for a virtual adapter.
uint64_t IfTypeOf(uint16_t arphrd) {
  switch (arphrd) {
    case ARPHRD_ETHER: return kIfTypeEthernet;
    case ARPHRD_LOOPBACK: return kIfTypeLoopback;
    case ARPHRD_NONE: return kIfTypeVirtual;
    default: return kIfTypeOther;
  }
}

// An Ethernet link with index 5 gives 6 << 48 | 5 << 24 = 0x0006000005000000. The low 24 bits stay
// zero, and an index wider than 24 bits is cut to fit.
uint64_t LuidOf(uint32_t index, uint16_t arphrd) {
  return (IfTypeOf(arphrd) << 48) | (uint64_t{index & 0xffffffu} << 24);
}

// Recovers the index alone and drops the type. Where a LUID with the wrong type must be refused,
// LinkOf and CheckLuid rebuild the full value with LuidOf and compare that too.
uint32_t IndexOfLuid(uint64_t luid) { return static_cast<uint32_t>((luid >> 24) & 0xffffffu); }

// Takes a positive errno, as Exchange returns it. The kernel answers ESRCH for a missing route and
// EADDRNOTAVAIL for a missing address, so both have to map to kErrorNotFound for deletions to
// report alike. Errors not listed share 31.
uint32_t CodeOf(int err) {
  switch (err) {
    case 0: return 0;
    case EEXIST: return kErrorObjectAlreadyExists;
    case ENOENT:
    case ESRCH:
    case EADDRNOTAVAIL: return kErrorNotFound;
    case ENODEV: return kErrorFileNotFound;
    case EINVAL:
    case ERANGE: return kErrorInvalidParameter;
    case EPERM:
    case EACCES: return 5;
    case ENETUNREACH:
    case EHOSTUNREACH: return 1231;
    default: return 31;
  }
}

// Enters a network namespace on this thread for the guard's life.
class NsGuard {
 public:
  // A negative target means the caller's own namespace: self_ stays -1, ok_ stays true and the
  // destructor does nothing.
  explicit NsGuard(int target) {
    if (target < 0) return;
    // The current namespace is opened before the switch because this descriptor is the way back.
    // setns moves the calling thread alone, so the guard has to be destroyed on the thread that
    // made it.
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  }
  ~NsGuard() {
    if (self_ >= 0) {
      (void)::setns(self_, CLONE_NEWNET);
      ::close(self_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = true;
};

// A netlink request being built.
class Msg {
 public:
  // The flags are compared whole, not masked: NLM_F_CREATE | NLM_F_EXCL is 0x600, and 0x600 &
  // NLM_F_DUMP (0x300) leaves 0x200, so a bit test would take a create for a dump and Exchange
  // would not ask for its acknowledgement.
  Msg(uint16_t type, uint16_t flags) : dump_(flags == NLM_F_DUMP) {
    buf_.resize(NLMSG_HDRLEN);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
  }
  // Appends the fixed header that follows nlmsghdr, zero-filled by resize. Call it once, before
  // any Attr, and fill the fields first: the pointer leads into buf_, which the next Attr may
  // reallocate.
  template <class T>
  T* Body() {
    size_t off = buf_.size();
    buf_.resize(off + NLMSG_ALIGN(sizeof(T)));
    hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    return reinterpret_cast<T*>(buf_.data() + off);
  }
  // rta_len holds the exact size while the buffer grows by the padded one. A 4-byte address takes
  // 8 bytes in both, a 16-byte one 20. nlmsg_len is rewritten after each growth because the kernel
  // reads no further than that.
  void Attr(uint16_t type, const void* data, size_t len) {
    size_t off = buf_.size();
    buf_.resize(off + RTA_SPACE(len));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + off);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, 4); }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<char>& bytes() { return buf_; }
  // NLM_F_EXCL shares its bit with one of the dump bits: a dump is said so here.
  bool dump() const { return dump_; }

 private:
  bool dump_;
  std::vector<char> buf_;
};

// Indexes attributes by type; a repeated type keeps its last occurrence. The mask strips the
// nested and byte-order flag bits, which would otherwise change the key. The pointers lead into
// the message and die with its buffer.
std::map<int, const rtattr*> Attrs(const rtattr* a, int len) {
  std::map<int, const rtattr*> out;
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) out[a->rta_type & NLA_TYPE_MASK] = a;
  return out;
}

// Any other family becomes AF_UNSPEC, which in a dump request asks for every family.
int Family(uint16_t af) { return af == kAfInet ? AF_INET : af == kAfInet6 ? AF_INET6 : AF_UNSPEC; }

// data must hold 4 or 16 bytes to match af. For another family the result stays as constructed.
SockaddrInet SockOf(int af, const void* data) {
  SockaddrInet s;
  if (af == AF_INET) {
    s.si_family = kAfInet;
    std::memcpy(s.u.v4.addr, data, 4);
  } else if (af == AF_INET6) {
    s.si_family = kAfInet6;
    std::memcpy(s.u.v6.addr, data, 16);
  }
  return s;
}

// Whatever is not IPv4 is read as IPv6 here and in LenOf, so an address that may have no family
// must be checked first, as IsZero does.
const uint8_t* BytesOf(const SockaddrInet& s) { return s.si_family == kAfInet ? s.u.v4.addr : s.u.v6.addr; }
size_t LenOf(const SockaddrInet& s) { return s.si_family == kAfInet ? 4 : 16; }
bool IsZero(const SockaddrInet& s) {
  if (s.si_family != kAfInet && s.si_family != kAfInet6) return true;
  const uint8_t* b = BytesOf(s);
  for (size_t i = 0; i < LenOf(s); ++i) {
    if (b[i]) return false;
  }
  return true;
}
// The family comparison comes first, so the length taken from a also fits b.
bool SameBytes(const SockaddrInet& a, const SockaddrInet& b) {
  return a.si_family == b.si_family && std::memcmp(BytesOf(a), BytesOf(b), LenOf(a)) == 0;
}

struct Link {
  uint32_t index = 0;
  uint16_t type = 0;
  std::string name;
  uint32_t mtu = 0;
  bool has_v6 = false;
  uint32_t mtu6 = 0;
};

// priority repeats row.Metric as the kernel holds it. Deletion needs that value, since the metric
// in a caller's row may differ from it.
struct KernelRoute {
  MibIpForwardRow2 row;
  uint32_t priority = 0;
  uint8_t table = 0;
};

class Netlink;

// regs_ owns it, and its address serves as the Handle. The reader thread works through a raw
// pointer to it, so the thread must be joined before the object goes. kind decides which callback
// type cb is cast back to.
struct Registration {
  Netlink* owner = nullptr;
  int kind = 0;  // 0 interface, 1 route, 2 address
  void* cb = nullptr;
  void* context = nullptr;
  int sock = -1;
  // An eventfd that ends the reader's poll when the registration is cancelled.
  int wake = -1;
  std::set<uint32_t> known;  // links seen, to tell an added one from a changed one
  std::thread reader;
};

class Netlink : public Api {
 public:
  // Takes over ns_fd, which the destructor closes; -1 stands for the process's own namespace.
  explicit Netlink(int ns_fd) : ns_(ns_fd) {}
  ~Netlink() override {
    std::vector<Registration*> left;
    {
      // The handles are copied under the lock and cancelled after it is released, because
      // CancelMibChangeNotify2 locks regs_mu_ itself and a std::mutex cannot be locked twice by
      // one thread.
      std::lock_guard lock(regs_mu_);
      for (auto& [h, r] : regs_) left.push_back(r.get());
    }
    for (Registration* r : left) (void)CancelMibChangeNotify2(r);
    // Closed after the readers are joined: until then Deliver may still send requests on this
    // socket through LuidOfIndex.
    if (sock_ >= 0) ::close(sock_);
    if (watch_ >= 0) ::close(watch_);
    if (ns_ >= 0) ::close(ns_);
  }

  base::Status Init() {
    // The guard is needed just while the sockets are made. A socket stays in the namespace it was
    // created in, so later requests can come from any thread.
    NsGuard g(ns_);
    if (!g.ok()) return base::Fail(base::NewError("iphelper: cannot enter the network namespace"));
    sock_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock_ < 0) return base::Fail(base::Errorf("iphelper: netlink socket: %s", std::strerror(errno)));
    // The route cache's feed; without it every lookup reads the whole table.
    watch_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (watch_ >= 0) {
      int rcvbuf = 1 << 20;
      (void)::setsockopt(watch_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      // The subscription starts before the first dump, so a change made during or after a dump
      // waits in the queue and is applied by the next CatchUpLocked.
      local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(watch_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        ::close(watch_);
        // With -1 the object still works: CatchUpLocked then keeps both caches marked stale.
        watch_ = -1;
      }
    }
    return base::Ok();
  }

  // One request; every reply message goes to fn, after the exchange is over, so that fn may
  // make requests of its own (a route's interface is read from the links). Returns an errno
  // value.
  int Transact(Msg& m, const std::function<void(const nlmsghdr*)>& fn) {
    std::vector<std::vector<char>> replies;
    // Without fn no replies are copied. With fn, messages that arrived before an error are still
    // handed over, so a caller that needs a complete dump has to look at the returned code.
    int rc = Exchange(m, fn ? &replies : nullptr);
    for (const auto& r : replies) fn(reinterpret_cast<const nlmsghdr*>(r.data()));
    return rc;
  }

  // Runs one request at a time under mu_ and reads until the message that closes it: NLMSG_DONE
  // for a dump, NLMSG_ERROR for the rest. ParseRoute may need the links, so replies are collected
  // here and parsed once the lock is free.
  int Exchange(Msg& m, std::vector<std::vector<char>>* replies) {
    std::lock_guard lock(mu_);
    // A successful change sends nothing back unless an acknowledgement is asked for, and the recv
    // below would then block for good. A dump ends with NLMSG_DONE instead.
    if (!m.dump()) m.hdr()->nlmsg_flags |= NLM_F_ACK;
    m.hdr()->nlmsg_seq = ++seq_;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(sock_, m.bytes().data(), m.bytes().size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return errno;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(sock_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        // Replies left over from another exchange carry a different sequence number and are passed
        // over.
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          // The kernel sends a negative errno: -17 comes out as 17, EEXIST. An acknowledgement is
          // the same message with error 0, so success returns 0 here.
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          return -e->error;
        }
        if (replies) {
          const char* b = reinterpret_cast<const char*>(h);
          // Copied because the next recv overwrites buf.
          replies->emplace_back(b, b + h->nlmsg_len);
        }
      }
    }
  }

  // Reads the links afresh and refreshes types_ on the way. It takes mu_ and then types_mu_, so it
  // must not be called with either held.
  std::vector<Link> Links() {
    Msg m(RTM_GETLINK, NLM_F_DUMP);
    m.Body<ifinfomsg>()->ifi_family = AF_UNSPEC;
    std::vector<Link> out;
    (void)Transact(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type == RTM_NEWLINK) out.push_back(ParseLink(h));
    });
    std::lock_guard lock(types_mu_);
    for (const auto& l : out) types_[l.index] = l.type;
    return out;
  }

  // The IPv6 settings lie three levels down: IFLA_AF_SPEC, then AF_INET6, then IFLA_INET6_CONF, an
  // array of 32-bit values indexed by the DEVCONF constants.
  static Link ParseLink(const nlmsghdr* h) {
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.index = static_cast<uint32_t>(ifi->ifi_index);
    l.type = ifi->ifi_type;
    auto at = Attrs(IFLA_RTA(ifi), static_cast<int>(IFLA_PAYLOAD(h)));
    if (at.count(IFLA_IFNAME)) l.name = static_cast<const char*>(RTA_DATA(at[IFLA_IFNAME]));
    if (at.count(IFLA_MTU)) std::memcpy(&l.mtu, RTA_DATA(at[IFLA_MTU]), 4);
    if (at.count(IFLA_AF_SPEC)) {
      const rtattr* spec = at[IFLA_AF_SPEC];
      auto fams = Attrs(static_cast<const rtattr*>(RTA_DATA(spec)), static_cast<int>(RTA_PAYLOAD(spec)));
      if (fams.count(AF_INET6)) {
        const rtattr* v6 = fams[AF_INET6];
        auto in6 = Attrs(static_cast<const rtattr*>(RTA_DATA(v6)), static_cast<int>(RTA_PAYLOAD(v6)));
        if (in6.count(IFLA_INET6_CONF)) {
          const rtattr* conf = in6[IFLA_INET6_CONF];
          size_t n = RTA_PAYLOAD(conf) / 4;
          std::vector<int32_t> v(n);
          std::memcpy(v.data(), RTA_DATA(conf), n * 4);
          // The array's length depends on the kernel, so it is checked before each index. A link
          // whose array is missing or too short counts as having no IPv6, as does one where IPv6
          // is disabled.
          l.has_v6 = n > DEVCONF_DISABLE_IPV6 && v[DEVCONF_DISABLE_IPV6] == 0;
          if (n > DEVCONF_MTU6) l.mtu6 = static_cast<uint32_t>(v[DEVCONF_MTU6]);
        }
      }
    }
    return l;
  }

  // Compares the whole LUID. If index 5 was Ethernet (0x0006000005000000) and now belongs to a TUN
  // device (0x0035000005000000), the old LUID finds nothing instead of the new device.
  std::optional<Link> LinkOf(uint64_t luid) {
    for (auto& l : Links()) {
      if (l.index == IndexOfLuid(luid) && LuidOf(l.index, l.type) == luid) return l;
    }
    return std::nullopt;
  }

  uint64_t LuidOfIndex(uint32_t index) {
    {
      // The lock ends with this block because Links locks types_mu_ as well.
      std::lock_guard lock(types_mu_);
      if (auto it = types_.find(index); it != types_.end()) return LuidOf(index, it->second);
    }
    for (const auto& l : Links()) {
      if (l.index == index) return LuidOf(index, l.type);
    }
    // A link that is already gone and was never recorded still gets a LUID, so IndexOfLuid can
    // recover its index.
    return (kIfTypeOther << 48) | (uint64_t{index & 0xffffffu} << 24);
  }

  std::optional<KernelRoute> ParseRoute(const nlmsghdr* h) {
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return std::nullopt;
    auto at = Attrs(RTM_RTA(rt), static_cast<int>(RTM_PAYLOAD(h)));
    KernelRoute k;
    k.table = rt->rtm_table;
    if (at.count(RTA_TABLE)) {
      uint32_t t;
      std::memcpy(&t, RTA_DATA(at[RTA_TABLE]), 4);
      k.table = static_cast<uint8_t>(t);
    }
    MibIpForwardRow2& r = k.row;
    DefaultForwardRow(&r);
    uint8_t zero[16] = {};
    // The kernel omits RTA_DST for a default route, which thus becomes the zero address with
    // length 0, and omits RTA_GATEWAY for an on-link route, whose next hop becomes the zero
    // address.
    r.DestinationPrefix.Prefix = SockOf(rt->rtm_family, at.count(RTA_DST) ? RTA_DATA(at[RTA_DST]) : zero);
    r.DestinationPrefix.PrefixLength = rt->rtm_dst_len;
    r.NextHop = SockOf(rt->rtm_family, at.count(RTA_GATEWAY) ? RTA_DATA(at[RTA_GATEWAY]) : zero);
    if (at.count(RTA_PRIORITY)) std::memcpy(&k.priority, RTA_DATA(at[RTA_PRIORITY]), 4);
    r.Metric = k.priority;
    uint32_t oif = 0;
    if (at.count(RTA_OIF)) std::memcpy(&oif, RTA_DATA(at[RTA_OIF]), 4);
    r.InterfaceIndex = oif;
    // A route without RTA_OIF, such as a multipath one, keeps index 0 and LUID 0; Routes and
    // Counted use that index to leave it out.
    r.InterfaceLuid = oif ? LuidOfIndex(oif) : 0;
    // Rows written by RouteMsg carry RTPROT_STATIC and so read back as kProtoNetmgmt.
    r.Protocol = rt->rtm_protocol == RTPROT_STATIC ? kProtoNetmgmt : 2;
    return k;
  }

  std::vector<KernelRoute> Routes(int af) {
    Msg m(RTM_GETROUTE, NLM_F_DUMP);
    m.Body<rtmsg>()->rtm_family = static_cast<uint8_t>(af);
    std::vector<KernelRoute> out;
    (void)Transact(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto k = ParseRoute(h);
      auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (k && k->table == RT_TABLE_MAIN && rt->rtm_type == RTN_UNICAST && k->row.InterfaceIndex) out.push_back(*k);
    });
    return out;
  }

  // A row's identity as Windows keys it: interface, destination and next hop, not the metric.
  static std::string RouteKey(const MibIpForwardRow2& r, uint32_t index) {
    std::string k(reinterpret_cast<const char*>(&index), sizeof index);
    k.push_back(static_cast<char>(r.DestinationPrefix.Prefix.si_family));
    k.push_back(static_cast<char>(r.DestinationPrefix.PrefixLength));
    k.append(reinterpret_cast<const char*>(BytesOf(r.DestinationPrefix.Prefix)), LenOf(r.DestinationPrefix.Prefix));
    // A zero next hop is left out, so a caller's row with no next hop family matches the kernel's
    // row with an explicit zero address.
    if (!IsZero(r.NextHop)) k.append(reinterpret_cast<const char*>(BytesOf(r.NextHop)), LenOf(r.NextHop));
    return k;
  }

  // Has to stay the same test as the one in Routes; otherwise a cache updated by announcements
  // would hold different rows from one filled by a dump.
  static bool Counted(const KernelRoute& k, const nlmsghdr* h) {
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    return k.table == RT_TABLE_MAIN && rt->rtm_type == RTN_UNICAST && k.row.InterfaceIndex;
  }

  // Brings the caches up to date with what the kernel announced since the last look; a link
  // or address change (which drops routes unannounced) or a lost announcement empties them.
  void CatchUpLocked() {
    if (watch_ < 0) {
      cache_valid_ = links_valid_ = false;
      return;
    }
    std::vector<char> buf(1 << 16);
    // watch_ is non-blocking, so this empties the queue and leaves on EAGAIN. The caller holds
    // cache_mu_.
    for (;;) {
      ssize_t n = ::recv(watch_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) cache_valid_ = links_valid_ = false;  // ENOBUFS: some were lost
        return;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) {
          // The loop goes on after this to drain the remaining announcements, which the next full
          // read makes needless.
          cache_valid_ = links_valid_ = false;
          continue;
        }
        if (!cache_valid_) continue;  // the next dump reads everything anyway
        auto k = ParseRoute(h);
        if (!k || !Counted(*k, h)) continue;
        // Rows under one key differ in metric, so the priority picks the row meant. With metrics 5
        // and 20 cached, an announced deletion of 20 leaves 5 in place.
        auto [lo, hi] = cache_.equal_range(RouteKey(k->row, k->row.InterfaceIndex));
        auto same = lo;
        while (same != hi && same->second.priority != k->priority) ++same;
        if (h->nlmsg_type == RTM_DELROUTE) {
          if (same != hi) cache_.erase(same);
        } else if (same != hi) {
          // An announcement can repeat a row the last dump already held; replacing it avoids a
          // duplicate entry.
          same->second = *k;
        } else {
          cache_.emplace(RouteKey(k->row, k->row.InterfaceIndex), *k);
        }
      }
    }
  }

  // The kernel's row with the same interface, destination and next hop, whatever its metric.
  std::optional<KernelRoute> FindRoute(const MibIpForwardRow2& want) {
    std::lock_guard lock(cache_mu_);
    CatchUpLocked();
    // The queue was drained before this dump. Changes that arrive meanwhile stay queued for the
    // next call, so marking the cache valid loses none of them.
    if (!cache_valid_) {
      cache_.clear();
      for (int af : {AF_INET, AF_INET6}) {
        for (auto& k : Routes(af)) cache_.emplace(RouteKey(k.row, k.row.InterfaceIndex), k);
      }
      // Without the feed the flag stays false and each lookup reads the tables again.
      cache_valid_ = watch_ >= 0;
    }
    auto it = cache_.find(RouteKey(want, IndexOfLuid(want.InterfaceLuid)));
    if (it == cache_.end()) return std::nullopt;
    // Returns a copy, usable after the lock is gone. If several metrics exist for the key, it is
    // one of those rows.
    return it->second;
  }

  int RouteMsg(uint16_t type, uint16_t flags, const MibIpForwardRow2& row, uint32_t priority) {
    const SockaddrInet& d = row.DestinationPrefix.Prefix;
    Msg m(type, flags);
    auto* rt = m.Body<rtmsg>();
    rt->rtm_family = static_cast<uint8_t>(Family(d.si_family));
    rt->rtm_dst_len = row.DestinationPrefix.PrefixLength;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_STATIC;
    rt->rtm_type = RTN_UNICAST;
    bool gw = !IsZero(row.NextHop);
    // A route through a gateway has universe scope; one without reaches its destination directly
    // on the link.
    rt->rtm_scope = gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    // For a deletion this scope works as a wildcard, so the IPv4 route is matched whatever scope
    // it was installed with.
    if (type == RTM_DELROUTE) rt->rtm_scope = RT_SCOPE_NOWHERE;
    m.Attr(RTA_DST, BytesOf(d), LenOf(d));
    if (gw) m.Attr(RTA_GATEWAY, BytesOf(row.NextHop), LenOf(row.NextHop));
    m.U32(RTA_OIF, IndexOfLuid(row.InterfaceLuid));
    m.U32(RTA_PRIORITY, priority);
    return Transact(m, nullptr);
  }

  // Whether the interface exists, from the cache's copy of the links while no link or address
  // change was announced.
  uint32_t CheckLuid(uint64_t luid) {
    std::lock_guard lock(cache_mu_);
    CatchUpLocked();
    if (!links_valid_) {
      // Links takes mu_ while cache_mu_ is held, which follows the lock order noted at cache_mu_.
      links_ = Links();
      links_valid_ = watch_ >= 0;
    }
    for (const auto& l : links_) {
      if (l.index == IndexOfLuid(luid) && LuidOf(l.index, l.type) == luid) return 0;
    }
    return kErrorFileNotFound;
  }

  // --- Api ---------------------------------------------------------------------------

  void InitializeIpForwardEntry(MibIpForwardRow2* row) override { DefaultForwardRow(row); }

  uint32_t CreateIpForwardEntry2(const MibIpForwardRow2* row) override {
    if (uint32_t c = CheckLuid(row->InterfaceLuid)) return c;
    // NLM_F_EXCL alone would not do: with a metric 5 row present, the kernel accepts the same
    // route at metric 10, while a row's identity here ignores the metric.
    if (FindRoute(*row)) return kErrorObjectAlreadyExists;
    return CodeOf(RouteMsg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, *row, row->Metric));
  }

  // The caller's row carries the new metric, so the old one comes from FindRoute. Going from 5 to
  // 20 deletes the route with priority 5 and creates it with 20.
  uint32_t SetIpForwardEntry2(const MibIpForwardRow2* row) override {
    auto k = FindRoute(*row);
    if (!k) return kErrorNotFound;
    // The kernel keys routes by metric too: the old row goes and one with the new metric
    // takes its place.
    if (int e = RouteMsg(RTM_DELROUTE, 0, k->row, k->priority)) return CodeOf(e);
    return CodeOf(RouteMsg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, *row, row->Metric));
  }

  // The metric in the caller's row plays no part: the deletion names the row and priority found in
  // the kernel.
  uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2* row) override {
    auto k = FindRoute(*row);
    if (!k) return kErrorNotFound;
    return CodeOf(RouteMsg(RTM_DELROUTE, 0, k->row, k->priority));
  }

  uint32_t GetIpForwardEntry2(MibIpForwardRow2* row) override {
    auto k = FindRoute(*row);
    if (!k) return kErrorNotFound;
    *row = k->row;
    return 0;
  }

  uint32_t GetIpForwardTable2(uint16_t family, std::vector<MibIpForwardRow2>* table) override {
    table->clear();
    // Reads the kernel directly and bypasses the cache. A family that is neither IPv4 nor IPv6
    // lists both.
    for (auto& k : Routes(Family(family))) table->push_back(k.row);
    return 0;
  }

  // Just the destination is used; interface, source and options are ignored, and the kernel
  // chooses the route.
  uint32_t GetBestRoute2(const uint64_t*, uint32_t, const SockaddrInet*, const SockaddrInet* dest, uint32_t,
                         MibIpForwardRow2* best, SockaddrInet* best_source) override {
    Msg m(RTM_GETROUTE, 0);
    auto* rt = m.Body<rtmsg>();
    rt->rtm_family = static_cast<uint8_t>(Family(dest->si_family));
    // A full-length prefix, 32 or 128, asks about one address. The reply names that address as its
    // destination, not the prefix of the route that matched.
    rt->rtm_dst_len = static_cast<uint8_t>(LenOf(*dest) * 8);
    m.Attr(RTA_DST, BytesOf(*dest), LenOf(*dest));
    std::optional<KernelRoute> got;
    SockaddrInet src;
    int e = Transact(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      got = ParseRoute(h);
      auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      auto at = Attrs(RTM_RTA(r), static_cast<int>(RTM_PAYLOAD(h)));
      // If the reply names no preferred source, src stays as constructed.
      if (at.count(RTA_PREFSRC)) src = SockOf(r->rtm_family, RTA_DATA(at[RTA_PREFSRC]));
    });
    if (e) return CodeOf(e);
    // The exchange succeeded but gave no route that could be parsed; the code is the one CodeOf
    // gives for ENETUNREACH.
    if (!got) return 1231;
    *best = got->row;
    if (best_source) *best_source = src;
    return 0;
  }

  void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) override { DefaultAddressRow(row); }

  int AddrMsg(uint16_t type, uint16_t flags, const MibUnicastIpAddressRow& row) {
    Msg m(type, flags);
    auto* ifa = m.Body<ifaddrmsg>();
    ifa->ifa_family = static_cast<uint8_t>(Family(row.Address.si_family));
    ifa->ifa_prefixlen = row.OnLinkPrefixLength;
    ifa->ifa_index = IndexOfLuid(row.InterfaceLuid);
    m.Attr(IFA_LOCAL, BytesOf(row.Address), LenOf(row.Address));
    // IFA_ADDRESS differs from IFA_LOCAL just for a point-to-point peer. Sending the same address
    // in both configures it without a peer.
    m.Attr(IFA_ADDRESS, BytesOf(row.Address), LenOf(row.Address));
    return Transact(m, nullptr);
  }

  uint32_t CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) override {
    if (uint32_t c = CheckLuid(row->InterfaceLuid)) return c;
    return CodeOf(AddrMsg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, *row));
  }

  uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) override {
    if (uint32_t c = CheckLuid(row->InterfaceLuid)) return c;
    return CodeOf(AddrMsg(RTM_DELADDR, 0, *row));
  }

  uint32_t GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row) override {
    if (uint32_t c = CheckLuid(row->InterfaceLuid)) return c;
    Msg m(RTM_GETADDR, NLM_F_DUMP);
    m.Body<ifaddrmsg>()->ifa_family = static_cast<uint8_t>(Family(row->Address.si_family));
    bool found = false;
    // Starts from the caller's row, so fields not set below keep their values, and *row is written
    // after a match alone.
    MibUnicastIpAddressRow out = *row;
    (void)Transact(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWADDR || found) return;
      auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (ifa->ifa_index != IndexOfLuid(row->InterfaceLuid)) return;
      auto at = Attrs(IFA_RTA(ifa), static_cast<int>(IFA_PAYLOAD(h)));
      // IFA_LOCAL comes first because on a point-to-point link IFA_ADDRESS is the peer's address.
      // IPv6 addresses without a peer carry IFA_ADDRESS alone.
      const rtattr* a = at.count(IFA_LOCAL) ? at[IFA_LOCAL] : at.count(IFA_ADDRESS) ? at[IFA_ADDRESS] : nullptr;
      if (!a || !SameBytes(SockOf(ifa->ifa_family, RTA_DATA(a)), row->Address)) return;
      uint32_t flags = ifa->ifa_flags;
      // The header's flags field has 8 bits; IFA_FLAGS, when present, carries the full 32.
      if (at.count(IFA_FLAGS)) std::memcpy(&flags, RTA_DATA(at[IFA_FLAGS]), 4);
      found = true;
      out.InterfaceIndex = ifa->ifa_index;
      out.OnLinkPrefixLength = ifa->ifa_prefixlen;
      // The order matters: an address that failed duplicate detection can still be marked
      // tentative, and testing that first would report it as pending.
      out.DadState = (flags & IFA_F_DADFAILED)     ? kDadDuplicate
                     : (flags & IFA_F_TENTATIVE)   ? kDadTentative
                     : (flags & IFA_F_DEPRECATED) ? kDadDeprecated
                                                   : kDadPreferred;
    });
    if (!found) return kErrorNotFound;
    *row = out;
    return 0;
  }

  // Names are compared exactly, after conversion to UTF-8. An unknown alias gives
  // kErrorInvalidParameter, unlike an unknown LUID, which gives kErrorFileNotFound elsewhere.
  uint32_t ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid) override {
    std::string name = base::UTF16ToUTF8(alias);
    for (const auto& l : Links()) {
      if (l.name == name) {
        *luid = LuidOf(l.index, l.type);
        return 0;
      }
    }
    return kErrorInvalidParameter;
  }

  uint32_t ConvertInterfaceLuidToIndex(const uint64_t* luid, uint32_t* index) override {
    auto l = LinkOf(*luid);
    if (!l) return kErrorFileNotFound;
    *index = l->index;
    return 0;
  }

  void InitializeIpInterfaceEntry(MibIpInterfaceRow* row) override { DefaultInterfaceRow(row); }

  uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) override {
    auto l = LinkOf(row->InterfaceLuid);
    if (!l) return kErrorFileNotFound;
    bool v6 = row->Family == kAfInet6;
    // A missing interface and an interface without IPv6 give different codes, so callers can tell
    // the two apart.
    if (v6 && !l->has_v6) return kErrorNotFound;
    row->InterfaceIndex = l->index;
    row->NlMtu = v6 ? l->mtu6 : l->mtu;
    row->Metric = 0;
    row->Connected = 1;
    return 0;
  }

  // NlMtu is the one setting applied; the row's other values are not written to the system.
  uint32_t SetIpInterfaceEntry(MibIpInterfaceRow* row) override {
    auto l = LinkOf(row->InterfaceLuid);
    if (!l) return kErrorFileNotFound;
    if (row->Family == kAfInet) {
      // Linux has one link MTU; the IPv4 MTU is it.
      Msg m(RTM_NEWLINK, 0);
      auto* ifi = m.Body<ifinfomsg>();
      ifi->ifi_family = AF_UNSPEC;
      ifi->ifi_index = static_cast<int>(l->index);
      m.U32(IFLA_MTU, row->NlMtu);
      return CodeOf(Transact(m, nullptr));
    }
    if (!l->has_v6) return kErrorNotFound;
    // /proc/sys/net shows the namespace of the thread that opens it, so the guard must be in place
    // before the open.
    NsGuard g(ns_);
    if (!g.ok()) return 5;
    std::string path = "/proc/sys/net/ipv6/conf/" + l->name + "/mtu";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return CodeOf(errno);
    std::string v = std::to_string(row->NlMtu);
    ssize_t n = ::write(fd, v.data(), v.size());
    // errno is saved here because close may overwrite it.
    int e = n < 0 ? errno : 0;
    ::close(fd);
    return CodeOf(e);
  }

  uint32_t Register(int kind, void* cb, void* context, Handle* handle) {
    auto r = std::make_unique<Registration>();
    r->owner = this;
    r->kind = kind;
    r->cb = cb;
    r->context = context;
    if (kind == 0) {
      // Starts with the links that already exist. A later RTM_NEWLINK for one of them is then
      // reported as a parameter change, and one for an unseen index as an addition.
      for (const auto& l : Links()) r->known.insert(l.index);
    }
    unsigned groups = kind == 0   ? RTMGRP_LINK
                      : kind == 1 ? (RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE)
                                  : (RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    {
      NsGuard g(ns_);
      if (!g.ok()) return 5;
      r->sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    }
    if (r->sock < 0) return CodeOf(errno);
    int rcvbuf = 1 << 20;
    (void)::setsockopt(r->sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(r->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      int e = errno;
      ::close(r->sock);
      return CodeOf(e);
    }
    r->wake = ::eventfd(0, EFD_CLOEXEC);
    // Moving the unique_ptr into regs_ leaves the object where it is, so this pointer stays valid
    // for the thread and as the handle.
    Registration* raw = r.get();
    // The reader runs from here on, so a callback may arrive before *handle is written.
    r->reader = std::thread([raw] { raw->owner->Read(raw); });
    {
      std::lock_guard lock(regs_mu_);
      regs_[raw] = std::move(r);
    }
    *handle = raw;
    return 0;
  }

  // Callbacks of one registration run on this thread, one after another; a slow one delays the
  // rest while the socket's queue fills.
  void Read(Registration* r) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      pollfd fds[2] = {{r->sock, POLLIN, 0}, {r->wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a cancellation does not wait for queued notifications to be
      // delivered.
      if (fds[1].revents) return;
      ssize_t n = ::recv(r->sock, buf.data(), buf.size(), 0);
      if (n < 0 && errno == ENOBUFS) {
        // The kernel dropped notifications: say that something changed, naming nothing.
        Lost(r);
        continue;
      }
      // An empty non-blocking read goes back to poll.
      if (n <= 0) continue;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        Deliver(r, h);
      }
    }
  }

  static void Lost(Registration* r) {
    constexpr uint32_t kInitial = 3;  // MibInitialNotification, which carries no row
    if (r->kind == 0) {
      reinterpret_cast<InterfaceChangeCallback>(r->cb)(r->context, nullptr, kInitial);
    } else if (r->kind == 1) {
      reinterpret_cast<RouteChangeCallback>(r->cb)(r->context, nullptr, kInitial);
    } else {
      reinterpret_cast<AddressChangeCallback>(r->cb)(r->context, nullptr, kInitial);
    }
  }

  void Deliver(Registration* r, const nlmsghdr* h) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        if (r->kind != 0) return;
        Link l = ParseLink(h);
        {
          std::lock_guard lock(types_mu_);
          // Recorded before the callback runs, so route and address rows for this index get the
          // right LUID. Entries are kept after a link is deleted, so late announcements about it
          // still resolve to the same LUID.
          types_[l.index] = l.type;
        }
        uint32_t type = kMibParameterNotification;
        if (h->nlmsg_type == RTM_DELLINK) {
          type = kMibDeleteInstance;
          // Forgetting the index makes a later link that reuses it count as added.
          r->known.erase(l.index);
        } else if (r->known.insert(l.index).second) {
          type = kMibAddInstance;
        }
        MibIpInterfaceRow row;
        row.InterfaceLuid = LuidOf(l.index, l.type);
        row.InterfaceIndex = l.index;
        reinterpret_cast<InterfaceChangeCallback>(r->cb)(r->context, &row, type);
        return;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (r->kind != 1) return;
        // Table and route type are not filtered here, so changes outside the main table are
        // announced as well.
        auto k = ParseRoute(h);
        if (!k) return;
        reinterpret_cast<RouteChangeCallback>(r->cb)(r->context, &k->row,
                                                     h->nlmsg_type == RTM_NEWROUTE ? kMibAddInstance : kMibDeleteInstance);
        return;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (r->kind != 2) return;
        auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        auto at = Attrs(IFA_RTA(ifa), static_cast<int>(IFA_PAYLOAD(h)));
        MibUnicastIpAddressRow row;
        const rtattr* a = at.count(IFA_LOCAL) ? at[IFA_LOCAL] : at.count(IFA_ADDRESS) ? at[IFA_ADDRESS] : nullptr;
        if (a) row.Address = SockOf(ifa->ifa_family, RTA_DATA(a));
        row.InterfaceIndex = ifa->ifa_index;
        row.InterfaceLuid = LuidOfIndex(ifa->ifa_index);
        row.OnLinkPrefixLength = ifa->ifa_prefixlen;
        reinterpret_cast<AddressChangeCallback>(r->cb)(r->context, &row,
                                                       h->nlmsg_type == RTM_NEWADDR ? kMibAddInstance : kMibDeleteInstance);
        return;
      }
      default: return;
    }
  }

  // The family and the initial flag are ignored here and in the next two methods: both families
  // are delivered, and no initial notification is sent.
  uint32_t NotifyIpInterfaceChange(uint16_t, InterfaceChangeCallback cb, void* context, bool, Handle* handle) override {
    return Register(0, reinterpret_cast<void*>(cb), context, handle);
  }
  uint32_t NotifyRouteChange2(uint16_t, RouteChangeCallback cb, void* context, bool, Handle* handle) override {
    return Register(1, reinterpret_cast<void*>(cb), context, handle);
  }
  uint32_t NotifyUnicastIpAddressChange(uint16_t, AddressChangeCallback cb, void* context, bool,
                                        Handle* handle) override {
    return Register(2, reinterpret_cast<void*>(cb), context, handle);
  }

  uint32_t CancelMibChangeNotify2(Handle handle) override {
    std::unique_ptr<Registration> r;
    {
      // Taking the entry out under the lock makes a second cancellation of the handle fail with
      // kErrorInvalidParameter. The lock is released before the join, so a callback in flight can
      // still register or cancel something else.
      std::lock_guard lock(regs_mu_);
      auto it = regs_.find(static_cast<Registration*>(handle));
      if (it == regs_.end()) return kErrorInvalidParameter;
      r = std::move(it->second);
      regs_.erase(it);
    }
    uint64_t one = 1;
    (void)!::write(r->wake, &one, sizeof one);
    // Waits for a running callback, so the context may be freed once this returns. A callback must
    // not cancel its own registration, since a thread cannot join itself. The descriptors are
    // closed afterwards because the reader polls them until it ends.
    if (r->reader.joinable()) r->reader.join();
    ::close(r->wake);
    ::close(r->sock);
    return 0;
  }

 private:
  int ns_;
  int sock_ = -1;
  int watch_ = -1;  // announcements of link, address and route changes, read by the cache
  // Guards sock_ and seq_ for a whole request and its replies.
  std::mutex mu_;
  std::mutex cache_mu_;  // taken before mu_, never after it
  bool cache_valid_ = false;
  bool links_valid_ = false;
  std::vector<Link> links_;  // the links as last read, while links_valid_
  std::multimap<std::string, KernelRoute> cache_;  // the main table's unicast rows by RouteKey
  uint32_t seq_ = 0;
  std::mutex types_mu_;
  // ARPHRD type by link index, filled by Links and by link notifications; it spares LuidOfIndex a
  // dump.
  std::map<uint32_t, uint16_t> types_;
  std::mutex regs_mu_;
  std::map<Registration*, std::unique_ptr<Registration>> regs_;
};

}  // namespace

Api& System() {
  // Built once, on first use, and never deleted, so no destructor runs at exit while reader
  // threads or callers still use it.
  static Netlink* sys = [] {
    auto* n = new Netlink(-1);
    (void)n->Init();  // a failed socket answers every call with an error
    return n;
  }();
  return *sys;
}

base::Result<std::unique_ptr<Api>> OpenNamespace(std::string_view name) {
  std::string path = "/var/run/netns/" + std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("iphelper: open %s: %s", path, std::strerror(errno)));
  // The object owns fd from here on, so a failing Init closes it through the destructor.
  auto n = std::make_unique<Netlink>(fd);
  NUMIR_TRY_STATUS(n->Init());
  return std::unique_ptr<Api>(std::move(n));
}

}  // namespace numir::iphelper
