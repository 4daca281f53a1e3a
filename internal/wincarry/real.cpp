// Real: the lookups and the fetch of the carry tests, every socket bound to the test's source.
#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/socket.h"
#include "internal/carryprobe/carryprobe.h"
#include "internal/ndial/ndial.h"
#include "internal/wincarry/answer.h"
#include "internal/wincarry/wincarry.h"

namespace numir::wincarry {
namespace {

constexpr std::string_view kHelloProfile = "chrome_2609";
// Our stub resolver sends again after this long without an answer.
constexpr base::Duration kResend = 500 * base::Millisecond;

base::Error ended(const base::Context& ctx, base::Error e) {
  base::Error c = ctx.Err();
  return c ? c : e;
}

base::SocketOptions boundTo(const base::IPAddr& source) {
  base::SocketOptions o;
  if (source.IsValid()) o.local = base::AddrPort(source, 0);
  return o;
}

// The rcode of msg when it is an answer to exactly this question, whatever its code.
std::optional<int> answerCode(std::span<const uint8_t> msg, uint16_t id, const std::string& host, uint16_t type) {
  if (msg.size() < 12) return std::nullopt;
  std::vector<uint8_t> cleared(msg.begin(), msg.end());
  int rcode = cleared[3] & 0x0F;
  cleared[3] &= 0xF0;
  if (!carryprobe::DNSAddrs(cleared, id, host, type).ok) return std::nullopt;
  return rcode;
}

struct Exchange {
  std::vector<base::IPAddr> addrs;
  base::Error err;
  bool truncated = false;
};

Exchange decide(std::span<const uint8_t> msg, uint16_t id, const std::string& host, uint16_t type,
                const std::string& server) {
  Exchange x;
  auto code = answerCode(msg, id, host, type);
  if (!code) return x;
  if (*code != 0) {
    x.err = base::Errorf("wincarry: lookup %s on %s: the server answered rcode %d", host, server, *code);
    return x;
  }
  x.truncated = (msg[2] & 0x02) != 0;
  x.addrs = carryprobe::DNSAddrs(msg, id, host, type).addrs;
  if (x.addrs.empty() && !x.truncated)
    x.err = base::Errorf("wincarry: lookup %s on %s: no address records", host, server);
  return x;
}

}  // namespace

AskResult Real::Ask(const base::Context& ctx, const base::IPAddr& server, const base::IPAddr& source,
                    const std::string& host, bool want6) {
  std::mutex mu;  // the last local address, per call
  base::IPAddr last_local;
  const uint16_t type = want6 ? 28 : 1;
  const base::AddrPort to(server, dns_port);
  auto note_local = [&](const base::AddrPort& local) {
    std::lock_guard lk(mu);
    last_local = local.Addr().Unmap();
  };
  auto result = [&](std::vector<base::IPAddr> addrs, base::Error err) {
    std::lock_guard lk(mu);
    return AskResult{std::move(addrs), last_local, std::move(err)};
  };
  uint8_t idb[2];
  base::RandomFill(idb);
  const uint16_t id = uint16_t(idb[0] << 8 | idb[1]);
  auto query = carryprobe::DNSQuery(id, host, type);
  if (!query) return result({}, query.error());

  Exchange x;
  {
    auto sock = base::DialUDP("udp", to.String(), boundTo(source));
    if (!sock) return result({}, sock.error());
    note_local(sock->LocalAddr());
    auto stop = base::AfterFunc(ctx, [s = *sock]() mutable { (void)s.Close(); });
    std::vector<uint8_t> buf(4096);
    base::Error err;
    for (bool done = false; !done;) {
      if (ctx.IsDone()) break;
      if (auto w = sock->Write(*query); !w) {
        err = w.error();
        break;
      }
      auto until = base::DeadlineAfter(kResend);
      if (auto d = ctx.GetDeadline(); d && *d < until) until = *d;
      sock->SetReadDeadline(until);
      for (;;) {
        auto n = sock->Read(buf);
        if (!n) {
          if (!base::Is(n.error(), base::ErrDeadline)) err = n.error(), done = true;
          break;
        }
        x = decide(std::span(buf).first(*n), id, host, type, to.String());
        if (!x.addrs.empty() || x.err || x.truncated) {
          done = true;
          break;
        }
      }
    }
    stop.Stop();
    (void)sock->Close();  // the exchange is over; a close failure changes nothing
    if (!x.truncated && (!x.addrs.empty() || x.err)) return result(x.addrs, x.err);
    if (!x.truncated) return result({}, ended(ctx, err ? err : base::Errorf("%w: lookup %s on %s", base::ErrDeadline, host, to.String())));
  }

  // Truncated over UDP: the same question over TCP.
  auto conn = base::Dial(ctx, "tcp", to.String(), boundTo(source));
  if (!conn) return result({}, conn.error());
  note_local(conn->LocalAddr());
  if (auto d = ctx.GetDeadline()) conn->SetDeadline(*d);
  auto stop = base::AfterFunc(ctx, [c = *conn]() mutable { c.SetDeadline(std::chrono::system_clock::time_point(std::chrono::seconds(1))); });
  std::vector<uint8_t> framed = {uint8_t(query->size() >> 8), uint8_t(query->size())};
  framed.insert(framed.end(), query->begin(), query->end());
  base::Error err;
  std::vector<uint8_t> in;
  if (auto w = conn->Write(framed); !w) err = w.error();
  while (!err) {
    uint8_t buf[4096];
    auto n = conn->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) {
      err = base::Errorf("wincarry: lookup %s on %s: the server closed the connection", host, to.String());
      break;
    }
    in.insert(in.end(), buf, buf + *n);
    if (in.size() >= 2 && in.size() >= 2 + size_t(in[0] << 8 | in[1])) break;
  }
  stop.Stop();
  (void)conn->Close();  // the exchange is over; a close failure changes nothing
  if (err) return result({}, ended(ctx, err));
  x = decide(std::span(in).subspan(2, size_t(in[0] << 8 | in[1])), id, host, type, to.String());
  if (x.addrs.empty() && !x.err)
    x.err = base::Errorf("wincarry: lookup %s on %s: no answer to the question", host, to.String());
  return result(x.addrs, x.err);
}

DialResult Real::Dial(const base::Context& ctx, const base::IPAddr& addr) {
  auto conn = base::Dial(ctx, "tcp", base::AddrPort(addr, p()).String());
  if (!conn) return {{}, conn.error()};
  base::AddrPort local = conn->LocalAddr();
  (void)conn->Close();  // only the local address was wanted
  if (!local.IsValid()) return {{}, base::NewError("wincarry: the connection has no local address")};
  return {local.Addr().Unmap(), {}};
}

GetResult Real::Get(const base::Context& ctx, const base::IPAddr& source, const base::IPAddr& addr,
                    const std::string& host, const std::string& path, int64_t limit) {
  auto raw = base::Dial(ctx, "tcp", base::AddrPort(addr, p()).String(), boundTo(source));
  if (!raw) return {0, 0, raw.error()};
  base::Conn conn = *raw;
  if (auto d = ctx.GetDeadline()) conn.SetDeadline(*d);
  // Once the context ends every blocked read or write returns at once.
  auto stop = base::AfterFunc(ctx, [c = conn]() mutable {
    c.SetDeadline(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  });
  struct Cleanup {
    base::AfterFuncStop& stop;
    base::Conn& conn;
    ~Cleanup() {
      if (!stop.Stop()) stop.WaitFinished();
      (void)conn.Close();  // every way out closes; a second close is harmless
    }
  } cleanup{stop, conn};
  auto fail = [&](int status, int64_t n, base::Error e) { return GetResult{n, status, ended(ctx, std::move(e))}; };

  ndial::Options o;
  o.Profile = std::string(kHelloProfile);
  o.ServerName = host;
  o.ALPN = {"http/1.1"};
  o.Speaks = {"http/1.1"};
  o.VerifyChain = true;
  o.Roots = roots;
  o.MinVersion = 0x0303;
  auto tls = ndial::Handshake(ctx, conn, o);
  if (!tls) return fail(0, 0, tls.error());
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + user_agent +
                    "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  if (auto w = (*tls)->Write(base::AsBytes(req)); !w) return fail(0, 0, w.error());

  // The answer is read through its own buffer of kReadBuffer bytes.
  struct TLSStream : http1::Stream {
    ndial::Conn& c;
    explicit TLSStream(ndial::Conn& conn) : c(conn) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override { return c.Read(buf); }
    base::Status Write(std::span<const uint8_t> data) override { return c.Write(data); }
  } stream(**tls);
  GetResult g = readAnswer(stream, limit);
  if (g.err && !base::Is(g.err, ErrEncoded)) g.err = ended(ctx, std::move(g.err));
  return g;
}

base::Result<std::vector<base::IPAddr>> Real::SystemResolvers() { return systemResolvers(ExcludeLUID, platformAdapters()); }

base::Result<std::vector<base::IPAddr>> systemResolvers(uint64_t exclude_luid, const AdapterCall& call) {
  std::vector<uint8_t> buf;
  uint32_t size = 16384;
  std::vector<AdapterEntry> table;
  for (int i = 0; i < 4; ++i) {
    buf.assign(size, 0);
    table.clear();
    uint32_t code = call(buf, &size, table);
    if (code == 0) break;
    table.clear();
    if (code != kErrorBufferOverflow)
      return base::Fail(base::Error::FromOS(base::Sprintf("wincarry: GetAdaptersAddresses: error %d", code), code));
  }
  std::vector<base::IPAddr> out;
  for (const auto& a : table) {
    if (a.oper_status != 1 || (exclude_luid != 0 && a.luid == exclude_luid)) continue;
    for (const auto& sa : a.dns) {
      base::IPAddr ip;
      if (sa.length >= 16 && sa.bytes.size() >= 8 && (sa.bytes[0] | sa.bytes[1] << 8) == 2)
        ip = base::IPAddr::FromSlice(std::span(sa.bytes).subspan(4, 4));
      else if (sa.length >= 28 && sa.bytes.size() >= 24 && (sa.bytes[0] | sa.bytes[1] << 8) == 23)
        ip = base::IPAddr::FromSlice(std::span(sa.bytes).subspan(8, 16));
      else
        continue;
      ip = ip.Unmap();
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  return out;
}

}  // namespace numir::wincarry
