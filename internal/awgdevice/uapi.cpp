// The text configuration protocol served by the device. A set request is parsed whole and
// checked before anything is applied, so a refused request changes nothing.
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/awgdevice/device.h"
#include "internal/awgdevice/internal.h"
#include "internal/base/encoding.h"

namespace numir::awgdevice {

namespace {

bool ParseI64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseU32(std::string_view s, uint32_t& out) {
  if (s.empty() || s[0] == '-') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseKey(std::string_view s, Key& out) {
  if (s.size() != 64) return false;
  auto raw = base::HexDecode(s);
  if (!raw || raw->size() != 32) return false;
  std::memcpy(out.data(), raw->data(), 32);
  return true;
}

bool ParseRange(std::string_view s, HeaderRange& r) {
  auto dash = s.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseU32(s, r.lo)) return false;
    r.hi = r.lo;
    return true;
  }
  return ParseU32(s.substr(0, dash), r.lo) && ParseU32(s.substr(dash + 1), r.hi) && r.lo <= r.hi;
}

bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (auto b : k) acc |= b;
  return acc == 0;
}

std::string HexOf(const Key& k) { return base::HexEncode(base::ByteView(k.data(), k.size())); }

// A refused request: the errno the protocol answers with rides on the error as its OS code.
std::unexpected<base::Error> Refuse(int code, std::string_view what, base::Error cause = {}) {
  std::string text = "awgdevice: configuration refused: " + std::string(what);
  if (cause) text += ": " + cause.message();
  return base::Fail(base::Error::FromOS(std::move(text), code, cause ? std::vector<base::Error>{cause} : std::vector<base::Error>{}));
}

}  // namespace

struct Device::Config {
  struct PeerOp {
    Key pub{};
    bool remove = false, update_only = false, replace_allowed = false;
    std::optional<Key> psk;
    std::optional<Endpoint> endpoint;
    std::optional<int64_t> keepalive;
    std::vector<base::IPPrefix> allowed;
  };
  std::optional<Key> private_key;
  std::optional<uint16_t> port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  Obfuscation obf;
  bool obf_changed = false;
  TimerConfig timers;
  bool timers_changed = false;
  int64_t rekey = -1, reject = -1, keepalive = -1, attempts = -1;
  std::vector<PeerOp> peers;
};

base::Status Device::IpcSet(std::string_view body) {
  Config c;
  c.obf = *obf_.load();
  c.timers = *timers_.load();
  Config::PeerOp* peer = nullptr;
  const TimerConfig defaults = opts_.timers;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (line.empty()) break;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return Refuse(kErrnoProtocol, "a line without '='");
    std::string_view key = line.substr(0, eq), v = line.substr(eq + 1);
    int64_t n = 0;
    if (key == "public_key") {
      c.peers.emplace_back();
      peer = &c.peers.back();
      if (!ParseKey(v, peer->pub)) return Refuse(kErrnoInvalid, "key " + std::string(key));
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        Key k;
        if (!ParseKey(v, k)) return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.private_key = k;
      } else if (key == "listen_port") {
        if (!ParseI64(v, n) || n < 0 || n > 65535) return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.port = uint16_t(n);
      } else if (key == "fwmark") {
        uint32_t m;
        if (!ParseU32(v, m)) return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.fwmark = m;
      } else if (key == "replace_peers") {
        if (v != "true") return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.replace_peers = true;
      } else if (key == "jc" || key == "jmin" || key == "jmax") {
        if (!ParseI64(v, n)) return Refuse(kErrnoInvalid, "key " + std::string(key));
        (key == "jc" ? c.obf.jc : key == "jmin" ? c.obf.jmin : c.obf.jmax) = n;
        c.obf_changed = true;
      } else if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
        if (!ParseI64(v, n)) return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.obf.pad[key[1] - '1'] = n;
        c.obf_changed = true;
      } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
        HeaderRange r;
        if (!ParseRange(v, r)) return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.obf.header[key[1] - '1'] = r;
        c.obf_changed = true;
      } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
        int i = key[1] - '1';
        auto parts = ParseTemplate(v);
        if (!parts) return Refuse(kErrnoInvalid, "key " + std::string(key), parts.error());
        // A value without any tag clears the packet, and it is not reported back.
        c.obf.special[i] = parts->empty() ? std::string() : std::string(v);
        c.obf.special_parts[i] = std::move(*parts);
        c.obf_changed = true;
      } else if (key == "header_protection_key") {
        Key k;
        if (!ParseKey(v, k)) return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.obf.header_protection_key = k;
        c.obf.has_header_protection_key = !IsZero(k);
        c.obf_changed = true;
      } else if (key == "content_padding_addition") {
        if (!ParseI64(v, n)) return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.obf.content_padding_addition = n;
        c.obf_changed = true;
      } else if (key == "rekey_after_time" || key == "reject_after_time" || key == "keepalive_timeout" ||
                 key == "max_handshake_attempts") {
        if (!ParseI64(v, n) || n < 0 || n > 0xFFFFFFFFll) return Refuse(kErrnoInvalid, "key " + std::string(key));
        c.timers_changed = true;
        if (key == "rekey_after_time") {
          c.rekey = n;
          c.timers.rekey_after_time = n ? n * base::Second : defaults.rekey_after_time;
        } else if (key == "reject_after_time") {
          c.reject = n;
          c.timers.reject_after_time = n ? n * base::Second : defaults.reject_after_time;
        } else if (key == "keepalive_timeout") {
          c.keepalive = n;
          c.timers.keepalive_timeout = n ? n * base::Second : defaults.keepalive_timeout;
        } else {
          c.attempts = n;
          c.timers.max_handshake_attempts = n ? n : defaults.max_handshake_attempts;
        }
      } else {
        return Refuse(kErrnoInvalid, "key " + std::string(key));
      }
      continue;
    }
    if (key == "remove") {
      if (v != "true") return Refuse(kErrnoInvalid, "key " + std::string(key));
      peer->remove = true;
    } else if (key == "update_only") {
      if (v != "true") return Refuse(kErrnoInvalid, "key " + std::string(key));
      peer->update_only = true;
    } else if (key == "preshared_key") {
      Key k;
      if (!ParseKey(v, k)) return Refuse(kErrnoInvalid, "key " + std::string(key));
      peer->psk = k;
    } else if (key == "endpoint") {
      auto ep = bind_->ParseEndpoint(v);
      if (!ep) return Refuse(kErrnoInvalid, "key " + std::string(key));
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      if (!ParseI64(v, n) || n < 0 || n > 65535) return Refuse(kErrnoInvalid, "key " + std::string(key));
      peer->keepalive = n;
    } else if (key == "replace_allowed_ips") {
      if (v != "true") return Refuse(kErrnoInvalid, "key " + std::string(key));
      peer->replace_allowed = true;
      peer->allowed.clear();
    } else if (key == "allowed_ip") {
      auto pfx = base::ParsePrefix(v);
      if (!pfx) return Refuse(kErrnoInvalid, "key " + std::string(key));
      peer->allowed.push_back(pfx->Masked());
    } else if (key == "protocol_version") {
      if (v != "1") return Refuse(kErrnoInvalid, "key " + std::string(key));
    } else {
      return Refuse(kErrnoInvalid, "key " + std::string(key));
    }
  }
  if (c.obf_changed) {
    if (auto st = c.obf.Validate(); !st) return Refuse(kErrnoInvalid, "obfuscation settings", st.error());
  }
  if (c.timers.reject_after_time <= c.timers.keepalive_timeout + c.timers.rekey_timeout && c.timers_changed)
    return Refuse(kErrnoInvalid, "reject_after_time must exceed keepalive_timeout plus the rekey time-out");

  // Everything parsed and checked: apply.
  std::vector<std::shared_ptr<Peer>> keepalive_now;
  std::unique_lock lk(mu_);
  if (closed_) return Refuse(kErrnoIO, "the device is closed");
  if (c.obf_changed) {
    int old_pad = int(obf_.load()->pad[3]);
    obf_.store(std::make_shared<const Obfuscation>(c.obf));
    if (tun_ && old_pad != int(c.obf.pad[3])) tun_->SetMtu(base_mtu_ - int(c.obf.pad[3]));
  }
  if (c.timers_changed) {
    timers_.store(std::make_shared<const TimerConfig>(c.timers));
    if (c.rekey >= 0) set_rekey_after_ = c.rekey;
    if (c.reject >= 0) set_reject_after_ = c.reject;
    if (c.keepalive >= 0) set_keepalive_ = c.keepalive;
    if (c.attempts >= 0) set_max_attempts_ = c.attempts;
  }
  if (c.fwmark) {
    fwmark_ = *c.fwmark;
    if (up_) (void)bind_->SetMark(fwmark_);
  }
  {
    std::unique_lock pl(peers_mu_);
    if (c.private_key) {
      std::lock_guard ig(id_mu_);
      bool changed = identity_.private_key != *c.private_key || !identity_.has_key;
      if (IsZero(*c.private_key)) {
        identity_ = StaticIdentity{};
      } else {
        identity_.private_key = base::X25519Clamp(*c.private_key);
        identity_.public_key = base::X25519PublicFromPrivate(identity_.private_key);
        identity_.has_key = true;
        checker_.Init(identity_.public_key);
      }
      if (changed) {
        std::vector<std::shared_ptr<Peer>> drop;
        for (auto& [k, p] : peers_) {
          std::lock_guard g(p->mu);
          ClearPeerSessions(*p);
          PrecomputeStaticStatic(identity_, p->handshake);
          if (identity_.has_key && k == identity_.public_key) drop.push_back(p);
        }
        for (auto& p : drop) RemovePeerLocked(p);
      }
    }
    if (c.replace_peers) {
      std::vector<std::shared_ptr<Peer>> all;
      for (auto& [k, p] : peers_) all.push_back(p);
      for (auto& p : all) RemovePeerLocked(p);
    }
    StaticIdentity id;
    {
      std::lock_guard ig(id_mu_);
      id = identity_;
    }
    for (auto& op : c.peers) {
      if (id.has_key && op.pub == id.public_key) continue;  // our own key is never a peer
      auto it = peers_.find(op.pub);
      if (op.remove) {
        if (it != peers_.end()) RemovePeerLocked(it->second);
        continue;
      }
      std::shared_ptr<Peer> p;
      if (it == peers_.end()) {
        if (op.update_only) continue;
        p = std::make_shared<Peer>(op.pub);
        p->handshake.remote_static = op.pub;
        p->cookies.Init(op.pub);
        {
          std::lock_guard g(p->mu);
          PrecomputeStaticStatic(id, p->handshake);
        }
        peers_[op.pub] = p;
      } else {
        p = it->second;
      }
      std::lock_guard g(p->mu);
      if (op.psk) p->handshake.preshared_key = *op.psk;
      if (op.endpoint) {
        p->endpoint = *op.endpoint;
        p->has_endpoint = true;
      }
      if (op.keepalive) {
        bool was_off = p->keepalive_interval == 0;
        p->keepalive_interval = *op.keepalive;
        if (was_off && *op.keepalive > 0 && up_) keepalive_now.push_back(p);
      }
      if (op.replace_allowed) allowed_.RemoveByPeer(p.get());
      for (auto& pfx : op.allowed) allowed_.Insert(pfx, p.get());
    }
  }
  if (c.port) {
    listen_port_ = *c.port;
    if (up_ && *c.port != bound_port_.load() && !(*c.port == 0 && bound_port_.load() != 0)) {
      if (auto st = Rebind(*c.port); !st) return Refuse(kErrnoPortInUse, "listen_port", st.error());
    }
  }
  lk.unlock();
  for (auto& p : keepalive_now) SendKeepalive(*p);
  return base::Ok();
}

void Device::RemovePeerLocked(const std::shared_ptr<Peer>& p) {
  // peers_mu_ held exclusively.
  {
    std::lock_guard g(p->mu);
    ClearPeerSessions(*p);
    p->staged.clear();
    p->t_retransmit = p->t_keepalive = p->t_new_handshake = p->t_zero = p->t_persistent = INT64_MAX;
  }
  allowed_.RemoveByPeer(p.get());
  peers_.erase(p->public_key);
}

std::string Device::IpcGet() {
  std::string out;
  auto line = [&out](std::string_view k, std::string_view v) {
    out.append(k);
    out.push_back('=');
    out.append(v);
    out.push_back('\n');
  };
  std::lock_guard lk(mu_);
  {
    std::lock_guard ig(id_mu_);
    if (identity_.has_key) line("private_key", HexOf(identity_.private_key));
  }
  line("listen_port", std::to_string(up_ ? bound_port_.load() : listen_port_));
  if (fwmark_) line("fwmark", std::to_string(fwmark_));
  const Obfuscation& o = *obf_.load();
  if (o.jc) line("jc", std::to_string(o.jc));
  if (o.jmin) line("jmin", std::to_string(o.jmin));
  if (o.jmax) line("jmax", std::to_string(o.jmax));
  for (int i = 0; i < 4; i++)
    if (o.pad[i]) line(std::string("s") + char('1' + i), std::to_string(o.pad[i]));
  if (!o.HeadersDefault()) {
    for (int i = 0; i < 4; i++) {
      const auto& r = o.header[i];
      line(std::string("h") + char('1' + i),
           r.lo == r.hi ? std::to_string(r.lo) : std::to_string(r.lo) + "-" + std::to_string(r.hi));
    }
  }
  for (int i = 0; i < 5; i++)
    if (!o.special[i].empty()) line(std::string("i") + char('1' + i), o.special[i]);
  if (o.has_header_protection_key) line("header_protection_key", HexOf(o.header_protection_key));
  if (o.content_padding_addition) line("content_padding_addition", std::to_string(o.content_padding_addition));
  if (set_rekey_after_) line("rekey_after_time", std::to_string(set_rekey_after_));
  if (set_keepalive_) line("keepalive_timeout", std::to_string(set_keepalive_));
  if (set_reject_after_) line("reject_after_time", std::to_string(set_reject_after_));
  if (set_max_attempts_) line("max_handshake_attempts", std::to_string(set_max_attempts_));
  std::shared_lock pl(peers_mu_);
  for (auto& [k, p] : peers_) {
    line("public_key", HexOf(k));
    std::lock_guard g(p->mu);
    if (!IsZero(p->handshake.preshared_key)) line("preshared_key", HexOf(p->handshake.preshared_key));
    line("protocol_version", "1");
    if (p->has_endpoint) line("endpoint", p->endpoint.String());
    int64_t lh = p->last_handshake_wall.load();
    line("last_handshake_time_sec", std::to_string(lh / kSecond));
    line("last_handshake_time_nsec", std::to_string(lh % kSecond));
    line("tx_bytes", std::to_string(p->tx_bytes.load()));
    line("rx_bytes", std::to_string(p->rx_bytes.load()));
    line("persistent_keepalive_interval", std::to_string(p->keepalive_interval));
    for (const auto& pfx : allowed_.EntriesFor(p.get())) line("allowed_ip", pfx.String());
  }
  return out;
}

void Device::ServeConfig(const ReadFn& read, const WriteFn& write) {
  std::string buf;
  size_t scan = 0;
  std::array<uint8_t, 4096> chunk;
  bool eof = false;
  // Returns the next line (without its line feed), or nullopt at the end of the stream.
  auto next_line = [&]() -> std::optional<std::string> {
    for (;;) {
      size_t nl = buf.find('\n', scan);
      if (nl != std::string::npos) {
        std::string l = buf.substr(scan, nl - scan);
        scan = nl + 1;
        if (scan > 65536) {
          buf.erase(0, scan);
          scan = 0;
        }
        return l;
      }
      if (eof || buf.size() - scan > (1u << 20)) return std::nullopt;
      auto n = read(chunk);
      if (!n || *n == 0) {
        eof = true;
        continue;
      }
      buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
  };
  for (;;) {
    auto op = next_line();
    if (!op) return;
    if (*op == "get=1") {
      auto blank = next_line();
      if (!blank || !blank->empty()) {
        (void)write("errno=" + std::to_string(kErrnoProtocol) + "\n\n");
        return;
      }
      if (!write(IpcGet() + "errno=0\n\n")) return;
    } else if (*op == "set=1") {
      std::string body;
      bool ended = false;
      while (auto l = next_line()) {
        if (l->empty()) {
          ended = true;
          break;
        }
        body += *l;
        body.push_back('\n');
      }
      if (!ended) {
        (void)write("errno=" + std::to_string(kErrnoProtocol) + "\n\n");
        return;
      }
      base::Status st = IpcSet(body);
      int64_t e = st ? 0 : base::OSCode(st.error()).value_or(kErrnoInvalid);
      if (!write("errno=" + std::to_string(e) + "\n\n")) return;
    } else {
      (void)write("errno=" + std::to_string(kErrnoInvalid) + "\n\n");
      return;
    }
  }
}

}  // namespace numir::awgdevice
