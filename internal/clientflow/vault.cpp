/*
 * Makes, checks and stores a device's signing and tunnel keys in one JSON file, and derives a
 * short salt from the device public key. loadPending joins the parts: under the directory's mutex
 * it reuses the stored keys, or generates new ones and writes them through writeMirror before it
 * returns them. RecoverySalt goes through loadPending and so may create the file, while
 * RecoverySaltHeld only reads. Readers report a missing or unfit identity as an empty result, but
 * loadPending passes on read errors other than a missing file.
 */
#include "internal/clientflow/vault.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

// Part of the hashed input: another label gives every device another salt. The Python check in the
// tests spells out the same text.
constexpr std::string_view kSaltLabel = "numir.recovery.salt.v1";

// Compares the client id and the four key texts only. Records that differ in other members, such
// as NodeID, count as the same identity.
bool sameIdentity(const Identity& a, const Identity& b) {
  return a.ClientID == b.ClientID && a.DeviceKeyPrivate == b.DeviceKeyPrivate &&
         a.DeviceKeyPublic == b.DeviceKeyPublic && a.TunnelKeyPrivate == b.TunnelKeyPrivate &&
         a.TunnelKeyPublic == b.TunnelKeyPublic;
}

}  // namespace

// The public key must be the one the seed yields, so a mixed-up pair is refused. The tunnel
// private key only has to be present; the client id and the tunnel public key are not looked at,
// so an identity not yet enrolled can be usable.
bool identityUsable(const Identity* id) {
  if (id == nullptr || id->DeviceKeyPrivate.empty() || id->TunnelKeyPrivate.empty() || id->DeviceKeyPublic.empty()) {
    return false;
  }
  auto seed = decodeSeed(id->DeviceKeyPrivate);
  if (!seed) return false;
  // The public key text is compared as stored: no trimming.
  auto pub = base::Base64Std.Decode(id->DeviceKeyPublic);
  const base::Ed25519PublicKey derived = base::Ed25519PublicFromSeed(*seed);
  base::SecureZero(*seed);
  // The size is compared first because std::equal reads as many bytes from pub as derived has.
  return pub && pub->size() == derived.size() && std::equal(derived.begin(), derived.end(), pub->begin());
}

std::pair<std::optional<Identity>, bool> parseIdentity(std::string_view bytes) {
  Identity id;
  if (!base::json::Unmarshal(bytes, id)) return {std::nullopt, false};
  // Worked out before id is moved into the result. A record that parses but is not usable is still
  // returned, with false beside it.
  const bool usable = identityUsable(&id);
  return {std::move(id), usable};
}

std::string mustMarshal(const Identity& id) {
  auto text = base::json::Marshal(id);
  if (!text) {
    std::fprintf(stderr, "clientflow: identity does not marshal: %s\n", text.error().message().c_str());
    std::abort();
  }
  return *text;
}

std::string recoverySaltOf(std::string_view device_public) {
  std::string msg(kSaltLabel);
  msg.push_back('\0');
  msg.append(device_public);
  const base::Sha256Digest d = base::Sha256(msg);
  // Eight of the 32 digest bytes make the 16 characters. The hash runs over the base64 text of the
  // key, not its decoded bytes.
  return base::HexEncode(base::ByteView(d.data(), 8));
}

std::mutex& identityMutexFor(std::string_view dir) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> table;
  // Guards the table only and is released on return, so waiting for one directory's mutex does not
  // block lookups for another. Entries are never removed, which keeps the returned reference
  // valid. The key is the directory text exactly as passed.
  std::lock_guard<std::mutex> g(table_mu);
  auto it = table.find(dir);
  if (it == table.end()) it = table.emplace(std::string(dir), std::make_unique<std::mutex>()).first;
  return *it->second;
}

base::Result<std::pair<std::string, std::string>> newTunnelKey() {
  base::Bytes raw = base::RandomBytes(base::kX25519KeySize);
  // A short read must stop here, since the copy below fills a fixed-size array.
  if (raw.size() != base::kX25519KeySize) return Fail(Errorf("tunnel key: %w", Error("the random source gave too little")));
  base::X25519Key k;
  std::copy(raw.begin(), raw.end(), k.begin());
  base::SecureZero(raw);
  // Clamped as RFC 7748 does: the stored key is the one the engine uses, byte for byte.
  k[0] &= 0xF8;
  // The last byte ends up between 0x40 and 0x7F: 0x00 becomes 0x40 and 0xFF becomes 0x7F.
  k[31] &= 0x7F;
  k[31] |= 0x40;
  const base::X25519Key pub = base::X25519PublicFromPrivate(k);
  std::pair<std::string, std::string> out{base::Base64Std.Encode(k), base::Base64Std.Encode(pub)};
  base::SecureZero(k);
  return out;
}

std::pair<std::optional<Identity>, bool> Client::legacyIdentity() const {
  Identity id;
  if (!readJSON(base::Join(dir(), kIdentityFile), id)) return {std::nullopt, false};
  const bool usable = identityUsable(&id);
  return {std::move(id), usable};
}

base::Status Client::writeMirror(const Identity& id) {
  const std::string path = base::Join(dir(), kIdentityFile);
  Error last;
  for (int i = 0; i < kMirrorTries; ++i) {
    auto st = writeJSONPrivate(path, id);
    if (st) return base::Ok();
    last = st.error();
    // Another process of this installation may have stored the same identity.
    if (auto [held, usable] = legacyIdentity(); usable && held && sameIdentity(*held, id)) return base::Ok();
    // No pause after the final try: 20 tries have at most 19 pauses of 5 ms, 95 ms in all.
    if (i + 1 < kMirrorTries) {
      if (hooks().Sleep) {
        hooks().Sleep(kMirrorPause);
      } else {
        std::this_thread::sleep_for(std::chrono::nanoseconds(kMirrorPause.ns));
      }
    }
  }
  return Fail(last);
}

base::Result<std::string> Client::persistIdentity(const Identity& id) {
  NUMIR_TRY_STATUS(writeMirror(id));
  return std::string(kNoVault);
}

base::Status Client::storeIdentity(const Identity& id) { return writeMirror(id); }

base::Result<std::string> Client::RestoreIdentity() { return std::string(kNoVault); }

base::Result<Identity> Client::loadPending() {
  (void)vault.ensure();  // this build keeps no vault: the restore cannot fail
  // Held from the read to the write. Otherwise two clients of one directory could both find no
  // file, and one would go on with keys that the other has overwritten.
  std::lock_guard<std::mutex> g(identityMutexFor(dir()));
  Identity id;
  auto r = readJSON(base::Join(dir(), kIdentityFile), id);
  if (r) {
    if (!id.DeviceKeyPrivate.empty() && !id.TunnelKeyPrivate.empty() && decodeSeed(id.DeviceKeyPrivate) &&
        !id.DeviceKeyPublic.empty()) {
      logf("reusing the keys from an earlier registration attempt; a retry is the same device asking again, not a "
           "second device");
      return id;
    }
  } else if (!base::Is(r.error(), base::ErrNotExist)) {
    return Fail(r.error());
  }
  base::Ed25519KeyPair dev = base::Ed25519GenerateKey();
  NUMIR_TRY(auto tunnel, newTunnelKey());
  Identity fresh;
  fresh.DeviceKeyPrivate = base::Base64Std.Encode(dev.seed);
  fresh.DeviceKeyPublic = base::Base64Std.Encode(dev.public_key);
  base::SecureZero(dev.seed);
  fresh.TunnelKeyPrivate = std::move(tunnel.first);
  fresh.TunnelKeyPublic = std::move(tunnel.second);
  // Stored before being returned: if the write fails, the caller gets the error and not keys that
  // exist only in memory.
  NUMIR_TRY(std::string source, persistIdentity(fresh));
  logf("a new device identity was generated (%s)", source);
  return fresh;
}

std::string Client::RecoverySalt() {
  auto id = loadPending();
  if (!id || id->DeviceKeyPublic.empty()) return "";
  auto seed = decodeSeed(id->DeviceKeyPrivate);
  if (!seed) return "";
  // The seed was decoded only to prove that it can be; the salt needs just the public key.
  base::SecureZero(*seed);
  return recoverySaltOf(id->DeviceKeyPublic);
}

std::string Client::RecoverySaltHeld() {
  // Takes no lock and creates nothing. With no file or an incomplete record the answer is an empty
  // string.
  Identity id;
  if (!readJSON(base::Join(dir(), kIdentityFile), id)) return "";
  if (id.DeviceKeyPrivate.empty() || id.TunnelKeyPrivate.empty() || id.DeviceKeyPublic.empty()) return "";
  auto seed = decodeSeed(id.DeviceKeyPrivate);
  if (!seed) return "";
  base::SecureZero(*seed);
  return recoverySaltOf(id.DeviceKeyPublic);
}

}  // namespace numir::clientflow
