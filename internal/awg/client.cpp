// Operations that talk to the device: each opens a fresh connection, writes one request,
// reads one answer and closes the connection.
#include "internal/awg/awg.h"

namespace numir::awg {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

base::Duration Limit(const Client& c) { return c.Timeout.ns > 0 ? c.Timeout : 5 * base::Second; }

Error WriteError(const Error& e) {
  return Error(ErrUAPI.message() + ": write: " + e.message(), {ErrUAPI});
}

ReadFn ReaderOf(ConfigConn& conn) {
  return [&conn](std::span<uint8_t> b) { return conn.Read(b); };
}

// Closes the connection on every way out.
struct Closer {
  ConfigConn* c;
  ~Closer() {
    if (c) (void)c->Close();  // the exchange's own result is what the caller gets
  }
};

}  // namespace

Result<std::unique_ptr<ConfigConn>> Client::Dial() const {
  auto limit = Limit(*this);
  std::unique_ptr<ConfigConn> conn;
  if (DialEngine) {
    auto r = DialEngine();
    if (!r) {
      return Fail(Error(ErrNoEngineSocket.message() + ": in-process engine " + Interface + ": " + r.error().message(),
                        {ErrNoEngineSocket}));
    }
    conn = std::move(*r);
  } else {
    // This build reaches devices only through an in-process channel.
    static const Error ErrNoLocalSockets = base::NewError("local stream sockets are not available in this build");
    return Fail(Error(ErrNoEngineSocket.message() + ": " + SocketPath(SocketDir, Interface) + ": " +
                          ErrNoLocalSockets.message(),
                      {ErrNoEngineSocket}));
  }
  if (!conn) {
    return Fail(Error(ErrNoEngineSocket.message() + ": in-process engine " + Interface + ": no connection",
                      {ErrNoEngineSocket}));
  }
  conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.ns));
  return conn;
}

Status Client::Apply(const Config& c) const {
  NUMIR_TRY(std::string text, RenderSet(c));
  NUMIR_TRY(auto conn, Dial());
  Closer closer{conn.get()};
  if (auto w = conn->Write(text); !w) return Fail(WriteError(w.error()));
  return ReadErrno(ReaderOf(*conn));
}

Status Client::ApplyPeerDelta(const std::vector<PeerConfig>& add, const std::vector<PeerConfig>& update,
                              const std::vector<std::string>& remove) const {
  if (add.empty() && update.empty() && remove.empty()) return {};
  NUMIR_TRY(auto conn, Dial());
  Closer closer{conn.get()};
  NUMIR_TRY(std::string text, RenderPeerDelta(add, update, remove));
  if (auto w = conn->Write(text); !w) return Fail(WriteError(w.error()));
  return ReadErrno(ReaderOf(*conn));
}

Status Client::Get(DeviceState& state) const {
  NUMIR_TRY(auto conn, Dial());
  Closer closer{conn.get()};
  if (auto w = conn->Write("get=1\n\n"); !w) return Fail(WriteError(w.error()));
  return ParseGet(ReaderOf(*conn), state);
}

Result<DeviceState> Client::Get() const {
  DeviceState st;
  NUMIR_TRY_STATUS(Get(st));
  return st;
}

}  // namespace numir::awg
