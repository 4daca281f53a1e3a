#include <algorithm>
#include <cctype>
#include <map>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/nhello/nhello.h"
#include "internal/xrayrung/xrayrung.h"
#include "transports/xray/xraycarrier/xraycarrier.h"

namespace numir::xraycarrier {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool CanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Result<std::array<uint8_t, 32>> PublicKey(std::string_view text) {
  auto raw = base::Base64RawURL.Decode(text);
  if (!raw || raw->size() != 32) return Fail(Error("publicKey is not 32 base64url bytes"));
  std::array<uint8_t, 32> k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

// A decimal number without sign, or -1.
int64_t Decimal(std::string_view s) {
  if (s.empty() || s.size() > 9) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Go's strconv.Atoi for the base-10 reading of spider numbers: 0 when it does not parse.
int64_t Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's QueryUnescape; nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = FromHex(s[i + 1]), b = FromHex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(char(a << 4 | b));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Go's QueryEscape.
std::string Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Status normalise(params& p, std::string_view family) {
  if (p.uuid.empty() || p.serverName.empty() || p.publicKey.empty())
    return Fail(Errorf("%s params need uuid, serverName and publicKey", family));
  if (!CanonicalUUID(p.uuid)) return Fail(Error("uuid is not a canonical UUID"));
  NUMIR_TRY_STATUS(PublicKey(p.publicKey));
  if (p.shortId.size() > 16 || p.shortId.size() % 2 != 0) return Fail(Error("shortId is not 0-16 even hex digits"));
  if (!std::all_of(p.shortId.begin(), p.shortId.end(), IsHex)) return Fail(Error("shortId is not hex"));
  if (p.fingerprint.empty()) p.fingerprint = "chrome";
  p.fingerprint = Lower(p.fingerprint);
  if (p.fingerprint == "unsafe" || p.fingerprint == xengine::kPlainPreset ||
      (!xengine::IsPreset(p.fingerprint) && !nhello::Has(p.fingerprint)))
    return Fail(Errorf("fingerprint %q is not one this build carries", p.fingerprint));
  if (p.spiderX.empty()) p.spiderX = "/";
  if (p.spiderX[0] != '/') return Fail(Errorf("spiderX %q", p.spiderX));
  auto hp = base::SplitHostPort(p.target);
  if (!hp) return Fail(Errorf("target %q: %w", p.target, hp.error()));
  if (!base::ParseAddr(hp->host)) return Fail(Errorf("target %q must be an IP literal", p.target));
  int64_t port = Decimal(hp->port);
  if (port < 1 || port > 65535) return Fail(Errorf("target port %q", hp->port));
  if (family == "vision") {
    if (!p.path.empty() || !p.mode.empty() || !p.uplinkMethod.empty() || !p.uplinkData.empty())
      return Fail(Error("vision takes no path, mode or uplink shape"));
    if (p.flow.empty()) p.flow = "xtls-rprx-vision";
    if (p.flow != "xtls-rprx-vision") return Fail(Errorf("flow %q", p.flow));
    return Ok();
  }
  if (family == "xhttp") {
    if (!p.flow.empty()) return Fail(Error("xhttp takes no flow"));
    if (p.path.empty()) p.path = "/";
    if (p.mode.empty()) p.mode = "auto";
    if (p.mode != "auto" && p.mode != "packet-up" && p.mode != "stream-up" && p.mode != "stream-one")
      return Fail(Errorf("mode %q", p.mode));
    p.uplinkMethod = Upper(p.uplinkMethod);
    if (p.uplinkMethod.empty()) p.uplinkMethod = "POST";
    if (p.uplinkMethod != "GET" && p.uplinkMethod != "POST") return Fail(Errorf("uplinkMethod %q", p.uplinkMethod));
    if (p.uplinkMethod == "GET" && p.mode != "packet-up") return Fail(Error("uplinkMethod GET needs mode packet-up"));
    if (p.uplinkData.empty()) p.uplinkData = p.uplinkMethod == "GET" ? "header" : "auto";
    if (p.uplinkData == "cookie" || p.uplinkData == "header") {
      if (p.mode != "packet-up") return Fail(Error("uplinkData header/cookie needs mode packet-up"));
    } else if (p.uplinkData == "auto" || p.uplinkData == "body") {
      if (p.uplinkMethod == "GET") return Fail(Error("uplinkMethod GET carries no body: uplinkData header or cookie"));
    } else {
      return Fail(Errorf("uplinkData %q", p.uplinkData));
    }
    return Ok();
  }
  return Fail(Errorf("family %q", family));
}

Spider spider(std::string_view spiderX) {
  Spider out;
  std::string_view s = spiderX;
  bool bad = std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (bad) {
    out.path = std::string(spiderX);
    return out;
  }
  std::string_view fragment;
  if (size_t h = s.find('#'); h != std::string_view::npos) {
    fragment = s.substr(h);
    s = s.substr(0, h);
  }
  std::string_view path = s, query;
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    path = s.substr(0, q);
    query = s.substr(q + 1);
  }
  // url.ParseQuery: pairs split at '&', each key and value unescaped; bad pairs are dropped.
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto uk = Unescape(k), uv = Unescape(v);
    if (!uk || !uv) continue;
    values[*uk].push_back(*uv);
  }
  const char* names[] = {"p", "c", "t", "i", "r"};
  for (int i = 0; i < 5; i++) {
    auto it = values.find(names[i]);
    if (it != values.end()) {
      const std::string& first = it->second.empty() ? std::string() : it->second.front();
      if (!first.empty()) {
        std::string_view a = first, b = first;
        if (size_t d = first.find('-'); d != std::string::npos) {
          a = std::string_view(first).substr(0, d);
          b = std::string_view(first).substr(d + 1);
          if (size_t d2 = b.find('-'); d2 != std::string_view::npos) b = b.substr(0, d2);
        }
        out.numbers[size_t(2 * i)] = Atoi(a);
        out.numbers[size_t(2 * i + 1)] = Atoi(b);
      }
      values.erase(it);
    }
  }
  std::string enc;
  for (const auto& [k, vs] : values)
    for (const auto& v : vs) {
      if (!enc.empty()) enc.push_back('&');
      enc += Escape(k) + "=" + Escape(v);
    }
  out.path = std::string(path);
  if (!enc.empty()) out.path += "?" + enc;
  out.path += std::string(fragment);
  return out;
}

xengine::XhttpSettings xhttpConfig(const params& p) {
  xengine::XhttpSettings x;
  x.path = p.path;
  x.mode = p.mode;
  x.x_padding_key = "x_padding";
  x.x_padding_header = "X-Padding";
  x.x_padding_placement = "queryInHeader";
  x.x_padding_method = "repeat-x";
  x.uplink_http_method = p.uplinkMethod;
  x.session_placement = "path";
  x.seq_placement = "path";
  x.uplink_data_placement = p.uplinkData;
  x.uplink_data_key = "X-Data";
  if (p.uplinkData == "header" || p.uplinkData == "cookie") x.sc_max_each_post_bytes = {6000, 6000};
  x.xmux.max_concurrency = {16, 32};
  x.xmux.c_max_reuse_times = {1, 1};
  x.xmux.h_max_request_times = {600, 900};
  x.xmux.h_max_reusable_secs = {1800, 3000};
  return x;
}

Result<xengine::Config> buildConfig(std::string_view family, std::string_view endpoint, const params& p) {
  NUMIR_TRY(base::HostPort hp, base::SplitHostPort(endpoint));
  int64_t port = Decimal(hp.port);
  if (port < 0 || port > 65535) return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", hp.port));
  NUMIR_TRY(auto key, PublicKey(p.publicKey));
  auto sid = base::HexDecode(p.shortId);
  if (!sid) return Fail(Errorf("shortId: %w", sid.error()));
  if (sid->size() > 8) return Fail(Error("shortId: longer than 8 bytes"));
  Spider sp = spider(p.spiderX);

  xengine::Config cfg;
  xengine::Outbound ob;
  xengine::VlessServer server;
  server.address = xengine::Address::Parse(hp.host);
  server.port = uint16_t(port);
  server.user.id = p.uuid;
  server.user.flow = family == "xhttp" ? "" : p.flow;
  server.user.encryption = "none";
  ob.servers.push_back(std::move(server));
  if (family == "xhttp") {
    ob.stream.network = "xhttp";
    ob.stream.xhttp = xhttpConfig(p);
  } else {
    ob.stream.network = "tcp";
  }
  ob.stream.security = "reality";
  auto& r = ob.stream.reality;
  r.fingerprint = p.fingerprint;
  r.server_name = p.serverName;
  r.public_key = key;
  std::copy(sid->begin(), sid->end(), r.short_id.begin());
  r.spider_x = sp.path;
  r.spider_y = sp.numbers;
  cfg.outbounds.push_back(std::move(ob));
  return cfg;
}

std::string instanceKey(std::string_view family, std::string_view endpoint, const params& p) {
  base::Sha256Hasher h;
  auto add = [&](std::string_view s) {
    h.Write(base::crypto_detail::TextBytes(s));
    static const uint8_t kZero = 0;
    h.Write({&kZero, 1});
  };
  add(family);
  add(endpoint);
  for (const std::string* s : {&p.uuid, &p.serverName, &p.publicKey, &p.shortId, &p.fingerprint, &p.flow, &p.path,
                               &p.mode, &p.spiderX, &p.uplinkMethod, &p.uplinkData, &p.target})
    add(*s);
  auto d = h.Sum();
  return base::HexEncode({d.data(), 16});
}

std::optional<tlsclient::HelloSpec> ownHello(std::string_view fingerprint) {
  if (fingerprint.empty() || xengine::IsPreset(fingerprint)) return std::nullopt;
  if (!nhello::Has(fingerprint)) return std::nullopt;
  auto s = nhello::Spec(fingerprint);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Status SelfCheck() {
  for (std::string_view family : {"vision", "xhttp"}) {
    params p;
    p.uuid = "5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64";
    p.serverName = "www.example.com";
    p.publicKey = "qT3vLm8RxW0cYb5NpK2sHd7UeJ4gAo6FzI9tVyXr1Ek";
    p.shortId = "3f9c0e71a2d4b856";
    p.target = "127.0.0.1:51820";
    if (family == "xhttp") p.path = "/r326";
    if (auto st = normalise(p, family); !st) return Fail(Errorf("%s placeholder params: %w", family, st.error()));
    auto cfg = buildConfig(family, "192.0.2.1:443", p);
    if (!cfg) return Fail(Errorf("%s config: %w", family, cfg.error()));
    auto inst = xengine::Instance::New(std::move(*cfg));
    if (!inst) return Fail(Errorf("%s instance: %w", family, inst.error()));
    (*inst)->Close();
  }
  return Ok();
}

std::vector<std::string> secretsOf(const params& p) {
  std::string nodash = p.uuid;
  nodash.erase(std::remove(nodash.begin(), nodash.end(), '-'), nodash.end());
  std::vector<std::string> all{p.uuid, Upper(p.uuid), nodash, Upper(nodash), p.publicKey, p.shortId, Upper(p.shortId),
                               p.path};
  std::vector<std::string> out;
  for (auto& s : all)
    if (s.size() > 3) out.push_back(std::move(s));
  return out;
}

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  for (const auto& secret : secrets) {
    std::string out;
    size_t i = 0;
    while (true) {
      size_t j = s.find(secret, i);
      if (j == std::string::npos) break;
      out.append(s, i, j - i);
      out += "<secret>";
      i = j + secret.size();
    }
    out.append(s, i, std::string::npos);
    s.swap(out);
  }
  return xrayrung::Redact(s);
}

Error scrubErr(const Error& err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  std::string s = scrub(err.message(), secrets);
  if (s == err.message()) return err;
  return Error(std::move(s), {err});
}

}  // namespace numir::xraycarrier
