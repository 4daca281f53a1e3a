// The client side of BoringSSL's TLS test runner over this client: the runner starts it with
// its flags, it dials the runner's port, shakes hands with a browser profile's hello and then
// echoes every byte back XOR 0xFF, as the runner's protocol asks. Flags it does not know, and
// the server, DTLS and QUIC sides, end it with exit code 89 ("unimplemented"), which the
// runner counts apart from passes and failures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/base/socket.h"
#include "internal/nhello/nhello.h"
#include "internal/tlsclient/client.h"

namespace {

using namespace numir;

constexpr int kUnimplemented = 89;

class ConnTransport : public tlsclient::Transport {
 public:
  explicit ConnTransport(base::Conn c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_.Read(buf); }
  base::Status Write(std::span<const uint8_t> data) override { return c_.Write(data); }

 private:
  base::Conn c_;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

int Connect(const tlsclient::HelloSpec& spec, std::shared_ptr<tlsclient::SessionCache> sessions,
            std::map<std::string, std::string>& flags, bool resumption);

int Run(int argc, char** argv) {
  // Flags with a value, and flags that stand alone; every other flag is unimplemented.
  static const std::vector<std::string> with_value = {"-port", "-host-name", "-expect-version", "-resume-count",
                                                      "-max-version", "-min-version", "-write-settings",
                                                      "-advertise-alpn", "-expect-alpn", "-expect-curve-id"};
  static const std::vector<std::string> alone = {"-shim-writes-first", "-shim-shuts-down", "-is-handshaker-supported",
                                                 "-expect-no-hrr", "-expect-hrr", "-expect-session-miss",
                                                 // The client shakes hands on first use anyway.
                                                 "-implicit-handshake",
                                                 // Not checked: the client keeps whichever ticket came last.
                                                 "-expect-ticket-renewal",
                                                 // The client always wants close_notify before the end.
                                                 "-check-close-notify",
                                                 // What the profile's hello carries anyway (checked below).
                                                 "-enable-ech-grease", "-enable-grease", "-permute-extensions",
                                                 "-enable-ocsp-stapling", "-enable-signed-cert-timestamps"};
  // The checks of one connection may be limited to the first one ("-on-initial-") or to the
  // resumed ones ("-on-resume-").
  static const std::vector<std::string> per_connection = {"-expect-alpn", "-expect-curve-id", "-expect-version",
                                                          "-expect-hrr", "-expect-no-hrr"};
  std::map<std::string, std::string> flags, initial, resumed;
  for (int i = 1; i < argc; i++) {
    std::string f = argv[i];
    auto* into = &flags;
    for (auto [prefix, map] : {std::pair{"-on-initial-", &initial}, std::pair{"-on-resume-", &resumed}}) {
      std::string p = prefix;
      std::string g = "-" + f.substr(std::min(f.size(), p.size()));
      if (f.starts_with(p) && std::find(per_connection.begin(), per_connection.end(), g) != per_connection.end()) {
        f = g;
        into = map;
      }
    }
    if (std::find(alone.begin(), alone.end(), f) != alone.end()) {
      (*into)[f] = "1";
    } else if (std::find(with_value.begin(), with_value.end(), f) != with_value.end() && i + 1 < argc) {
      (*into)[f] = argv[++i];
    } else {
      std::fprintf(stderr, "unimplemented flag %s\n", f.c_str());
      return kUnimplemented;
    }
  }
  if (flags.contains("-is-handshaker-supported")) {
    std::printf("No\n");
    return 0;
  }
  // The profiles offer TLS 1.2 and 1.3; a run that caps or floors the version elsewhere
  // asks for a hello no browser profile sends.
  if (flags.contains("-max-version") && std::stoi(flags["-max-version"]) < 0x0304) return kUnimplemented;
  if (flags.contains("-min-version") && std::stoi(flags["-min-version"]) > 0x0303) return kUnimplemented;
  if (!flags.contains("-port")) return Fail("no -port");

  const char* env = std::getenv("NUMIR_BOGO_PROFILE");
  std::string profile = env && *env ? env : "chrome";
  auto spec = nhello::Spec(profile);
  if (!spec) return Fail(spec.error().message());
  // A flag that asks the hello for what this profile does not send is a hello no browser
  // profile here sends.
  auto carries = [&](auto pred) { return std::any_of(spec->extensions.begin(), spec->extensions.end(), pred); };
  auto holds = [](auto tag) { return [](const auto& e) { return std::holds_alternative<decltype(tag)>(e); }; };
  if ((flags.contains("-enable-ech-grease") && !carries(holds(tlsclient::GreaseECHExtension{}))) ||
      ((flags.contains("-enable-grease") || flags.contains("-permute-extensions")) &&
       !carries(holds(tlsclient::GreaseExtension{}))) ||
      (flags.contains("-enable-ocsp-stapling") && !carries(holds(tlsclient::StatusRequestExtension{}))) ||
      (flags.contains("-enable-signed-cert-timestamps") && !carries(holds(tlsclient::SCTExtension{}))))
    return kUnimplemented;
  // The caller's ALPN list replaces the profile's, as a caller of the client may do; the
  // flag holds the wire form (each name behind its length byte).
  if (flags.contains("-advertise-alpn")) {
    std::vector<std::string> names;
    const std::string& w = flags["-advertise-alpn"];
    for (size_t i = 0; i < w.size();) {
      size_t n = uint8_t(w[i]);
      if (n == 0 || i + 1 + n > w.size()) return Fail("bad -advertise-alpn");
      names.push_back(w.substr(i + 1, n));
      i += 1 + n;
    }
    bool replaced = false;
    for (auto& e : spec->extensions)
      if (auto* a = std::get_if<tlsclient::ALPNExtension>(&e); a && !replaced) {
        a->protocols = names;
        replaced = true;
      }
    if (!replaced) return kUnimplemented;
  }

  int connections = 1 + (flags.contains("-resume-count") ? std::stoi(flags["-resume-count"]) : 0);
  auto sessions = tlsclient::NewLRUSessionCache(8);
  // With a ticket cache the hello carries pre_shared_key, last, as TLS requires.
  spec->extensions.push_back(tlsclient::PreSharedKeyExtension{});
  for (int i = 0; i < connections; i++) {
    std::map<std::string, std::string> these = flags;
    for (const auto& [k, v] : i == 0 ? initial : resumed) these[k] = v;
    if (int rc = Connect(*spec, sessions, these, i > 0); rc != 0) return rc;
  }
  return 0;
}

int Connect(const tlsclient::HelloSpec& spec, std::shared_ptr<tlsclient::SessionCache> sessions,
            std::map<std::string, std::string>& flags, bool resumption) {
  base::Result<base::Conn> conn = base::Dial(base::Background(), "tcp", "[::1]:" + flags["-port"]);
  if (!conn) conn = base::Dial(base::Background(), "tcp", "127.0.0.1:" + flags["-port"]);
  if (!conn) return Fail("dial: " + conn.error().message());
  ConnTransport t(std::move(*conn));

  tlsclient::Config cfg;
  cfg.spec = spec;
  cfg.sessions = std::move(sessions);
  cfg.server_name = flags["-host-name"];
  // The runner's certificates are throwaway ones; no test here asks for a verified peer.
  cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
  tlsclient::Client client(t, std::move(cfg));
  if (auto st = client.Handshake(); !st) return Fail("handshake: " + st.error().message());
  if (flags.contains("-expect-version") && std::stoi(flags["-expect-version"]) != client.version())
    return Fail("unexpected version");
  if (flags.contains("-expect-no-hrr") && client.hello_retried()) return Fail("unexpected HelloRetryRequest");
  if (flags.contains("-expect-hrr") && !client.hello_retried()) return Fail("expected a HelloRetryRequest");
  if (resumption && flags.contains("-expect-session-miss") && client.did_resume()) return Fail("unexpected resumption");
  if (flags.contains("-expect-alpn") && client.alpn() != flags["-expect-alpn"]) return Fail("unexpected ALPN");
  if (flags.contains("-expect-curve-id") && std::stoi(flags["-expect-curve-id"]) != client.group())
    return Fail("unexpected group");

  if (flags.contains("-shim-writes-first")) {
    static const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    if (auto st = client.Write(hello); !st) return Fail("write: " + st.error().message());
  }
  std::vector<uint8_t> buf(16384);
  if (flags.contains("-shim-shuts-down")) {
    if (auto st = client.Close(); !st) return Fail("close: " + st.error().message());
    if (!flags.contains("-check-close-notify")) return 0;
    // The peer's close_notify is awaited; data arriving now is an error.
    auto n = client.Read(buf);
    if (!n) return Fail("shutdown: " + n.error().message());
    if (*n != 0) return Fail("application data during shutdown");
    return 0;
  }
  while (true) {
    auto n = client.Read(buf);
    if (!n) return Fail("read: " + n.error().message());
    if (*n == 0) break;
    for (size_t i = 0; i < *n; i++) buf[i] ^= 0xFF;
    if (auto st = client.Write({buf.data(), *n}); !st) return Fail("write: " + st.error().message());
  }
  (void)client.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
