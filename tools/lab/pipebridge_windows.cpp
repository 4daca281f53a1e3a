// pipebridge: the lab's stand-in for the service's end of the control pipe under Wine. It serves
// \\.\pipe\numir-service with the service's own server code and relays each request over
// loopback TCP to the lab's relay on the Linux side (tools/lab/apprelay.py), which hands it to
// the running service's control socket; the service's answer comes back the same way. Test-only,
// built only in the Windows tree, never installed.
//   pipebridge.exe PORT [SECONDS]      serves until SECONDS have passed (default 600)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/socket.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsipc/proto.h"

namespace base = numir::base;
namespace ipc = numir::windowsipc;

namespace {

// One request out and its answer back: the request's bytes, the write side closed, then the
// answer's bytes up to the relay's close.
base::Result<ipc::Response> relay(const std::string& port, const ipc::Request& req) {
  NUMIR_TRY(std::string bytes, ipc::EncodeRequest(req));
  NUMIR_TRY(base::Conn c, base::DialTimeout("tcp", "127.0.0.1:" + port, 2 * base::Second));
  NUMIR_TRY_STATUS(c.Write(bytes));
  NUMIR_TRY_STATUS(c.CloseWrite());
  std::string got;
  uint8_t buf[16384];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (got.empty()) return base::Fail(base::NewError("pipebridge: the relay answered nothing"));
  return ipc::DecodeResponse(got);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipebridge PORT [SECONDS]\n");
    return 2;
  }
  std::string port = argv[1];
  int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  auto log = [](std::string_view line) { std::fprintf(stderr, "pipebridge: %.*s\n", int(line.size()), line.data()); };
  auto srv = ipc::Serve(
      [port](const ipc::Request& req, const ipc::Role&) {
        auto r = relay(port, req);
        if (r) return *r;
        std::fprintf(stderr, "pipebridge: %s: %s\n", req.op.c_str(), r.error().message().c_str());
        // No answer from the service: an answer of no protocol, which the client counts as
        // the service not answering.
        return ipc::Response{};
      },
      log);
  if (!srv) {
    std::fprintf(stderr, "pipebridge: %s\n", srv.error().message().c_str());
    return 1;
  }
  std::printf("pipebridge: serving %s, relaying to 127.0.0.1:%s\n", ipc::DefaultAddress().c_str(), port.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (*srv)->Close();
  return 0;
}
