#include "internal/signing/signing.h"

#include <unordered_set>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/trim_space.h"

namespace numir::signing {

using base::Errorf;
using base::Fail;

namespace {

std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

base::ByteView View(std::string_view s) { return base::AsBytes(s); }

// A signature document's hex digest: an odd length or a non-hex byte fails; case is free.
bool IsHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool KeyStatus::Signable() const { return *this == StatusActive; }
bool KeyStatus::Verifiable() const { return *this != StatusRevoked; }

base::Result<base::Ed25519PublicKey> PublicKeyEntry::key() const {
  if (Alg != kAlgEd25519) return Fail(Errorf("%w: %q", ErrUnsupportedAlgorithm, Alg));
  auto raw = base::Base64Std.Decode(Trim(PublicKey));
  if (!raw) return Fail(Errorf("%w: key %s: %v", ErrMalformedTrustStore, KeyID, raw.error()));
  if (raw->size() != base::kEd25519PublicKeySize) {
    return Fail(Errorf("%w: key %s: %d bytes, want %d", ErrMalformedTrustStore, KeyID, raw->size(),
                       base::kEd25519PublicKeySize));
  }
  // A small-order key verifies signatures that nobody's private key made.
  if (auto st = base::Ed25519CheckPublicKey(*raw); !st) {
    return Fail(Errorf("%w: key %s: %v", ErrMalformedTrustStore, KeyID, st.error()));
  }
  base::Ed25519PublicKey pk;
  std::copy(raw->begin(), raw->end(), pk.begin());
  return pk;
}

std::pair<PublicKeyEntry, bool> TrustStore::Entry(std::string_view key_id) const {
  for (const auto& e : Keys) {
    if (e.KeyID == key_id) return {e, true};
  }
  return {PublicKeyEntry{}, false};
}

std::string TrustStore::ActiveKeyID() const {
  for (const auto& e : Keys) {
    if (e.Status == StatusActive) return e.KeyID;
  }
  return "";
}

base::Result<base::Ed25519PublicKey> TrustStore::lookup(std::string_view key_id, base::Time at) const {
  for (const auto& e : Keys) {
    if (e.KeyID != key_id) continue;
    if (e.Status == StatusRevoked) return Fail(Errorf("%w: %s", ErrKeyRevoked, key_id));
    if (e.NotBefore && at.Before(*e.NotBefore)) return Fail(Errorf("%w: %s", ErrKeyNotYetValid, key_id));
    if (e.NotAfter && at.After(*e.NotAfter)) {
      return Fail(Errorf("%w: %s (status %s)", ErrKeyExpired, key_id, e.Status.String()));
    }
    return e.key();
  }
  return Fail(Errorf("%w: %s", ErrUnknownKeyID, key_id));
}

base::Status TrustStore::VerifyAny(std::string_view payload, std::string_view signature, base::Time at) const {
  return signing::VerifyAny(this, payload, signature, at);
}

base::Status VerifyAny(const TrustStore* store, std::string_view payload, std::string_view signature,
                       base::Time at) {
  if (store == nullptr) return Fail(Errorf("%w: no trust store", ErrNoUsableKey));
  if (payload.empty()) return Fail(ErrEmptyPayload);
  int usable = 0;
  for (const auto& e : store->Keys) {
    auto pk = store->lookup(e.KeyID, at);
    if (!pk) continue;
    ++usable;
    if (base::Ed25519Verify(*pk, View(payload), View(signature))) return base::Ok();
  }
  if (usable > 0) {
    return Fail(Errorf("%w: none of the %d usable keys signed this payload", ErrVerificationFailed, usable));
  }
  return Fail(Errorf("%w: no key in the bundle is usable at %s", ErrNoUsableKey, (at.UTC()).FormatRFC3339()));
}

base::Result<TrustStore> ParseTrustStore(std::string_view data) {
  auto decoded = base::json::Decode<TrustStore>(data);
  if (!decoded) return Fail(Errorf("%w: %v", ErrMalformedTrustStore, decoded.error()));
  TrustStore ts = std::move(*decoded);
  if (ts.Kind != kTrustStoreKind) return Fail(Errorf("%w: kind=%q", ErrMalformedTrustStore, ts.Kind));
  if (ts.SchemaVersion != 1) return Fail(Errorf("%w: schemaVersion=%d", ErrUnknownSchema, ts.SchemaVersion));
  if (ts.Keys.empty()) return Fail(ErrNoUsableKey);

  std::unordered_set<std::string_view> seen;
  seen.reserve(ts.Keys.size());
  int usable = 0, active = 0;
  const PublicKeyEntry* active_entry = nullptr;
  const PublicKeyEntry* retiring_entry = nullptr;
  for (const auto& e : ts.Keys) {
    if (e.KeyID.empty()) return Fail(Errorf("%w: entry with empty keyId", ErrMalformedTrustStore));
    if (!seen.insert(e.KeyID).second) {
      return Fail(Errorf("%w: duplicate keyId %q", ErrMalformedTrustStore, e.KeyID));
    }
    if (e.Status != StatusActive && e.Status != StatusNext && e.Status != StatusRetiring &&
        e.Status != StatusRevoked) {
      return Fail(Errorf("%w: key %s: status=%q", ErrMalformedTrustStore, e.KeyID, e.Status.String()));
    }
    if (e.NotBefore && e.NotAfter && !e.NotAfter->After(*e.NotBefore)) {
      return Fail(Errorf("%w: key %s: notAfter is not after notBefore", ErrMalformedTrustStore, e.KeyID));
    }
    if (auto pk = e.key(); !pk) return Fail(pk.error());
    if (e.Status == StatusRevoked) continue;
    ++usable;
    if (e.Status == StatusActive) {
      ++active;
      active_entry = &e;
    } else if (e.Status == StatusRetiring) {
      retiring_entry = &e;
    }
  }
  if (usable == 0) return Fail(ErrNoUsableKey);
  if (active != 1) return Fail(Errorf("%w: %d keys are active, want exactly 1", ErrMalformedTrustStore, active));
  if (usable == 1) {
    return Fail(Errorf(
        "%w: only %d usable key; a bundle must keep at least two (active plus next or retiring) so that revoking "
        "one does not strand the fleet",
        ErrMalformedTrustStore, usable));
  }
  if (retiring_entry && retiring_entry->NotAfter && active_entry->NotBefore) {
    base::Duration overlap = retiring_entry->NotAfter->Sub(*active_entry->NotBefore);
    if (overlap < kMinRotationOverlap) {
      return Fail(Errorf("%w: overlap between active %s and retiring %s is %s, minimum is %s",
                         ErrMalformedTrustStore, active_entry->KeyID, retiring_entry->KeyID,
                         overlap.Truncate(base::Hour), kMinRotationOverlap));
    }
  }
  return ts;
}

base::Result<Signature> ParseSignature(std::string_view data) {
  if (data.empty()) return Fail(Errorf("%w: empty file", ErrMalformedSignature));
  auto decoded = base::json::Decode<Signature>(data);
  if (!decoded) return Fail(Errorf("%w: %v", ErrMalformedSignature, decoded.error()));
  Signature s = std::move(*decoded);
  if (s.Kind != kSignatureKind) return Fail(Errorf("%w: kind=%q", ErrMalformedSignature, s.Kind));
  if (s.SchemaVersion != 1) return Fail(Errorf("%w: schemaVersion=%d", ErrUnknownSchema, s.SchemaVersion));
  if (s.Alg != kAlgEd25519) return Fail(Errorf("%w: %q", ErrUnsupportedAlgorithm, s.Alg));
  if (s.KeyID.empty()) return Fail(Errorf("%w: empty keyId", ErrMalformedSignature));
  std::string_view digest = s.Digest;
  if (!digest.starts_with("sha256:")) return Fail(Errorf("%w: digest=%q", ErrMalformedSignature, s.Digest));
  if (!IsHex(digest.substr(7))) return Fail(Errorf("%w: digest is not hex", ErrMalformedSignature));
  auto sig = base::Base64Std.Decode(Trim(s.Sig));
  if (!sig) return Fail(Errorf("%w: sig is not base64", ErrMalformedSignature));
  if (sig->size() != base::kEd25519SignatureSize) {
    return Fail(Errorf("%w: sig is %d bytes, want %d", ErrMalformedSignature, sig->size(),
                       base::kEd25519SignatureSize));
  }
  return s;
}

std::string Digest(std::string_view payload) {
  base::Sha256Digest sum = base::Sha256(payload);
  return "sha256:" + base::HexEncode(base::ByteView(sum.data(), sum.size()));
}

base::Result<Signature> Verify(std::string_view payload, std::string_view signature_document,
                               const TrustStore& store, base::Time at) {
  if (payload.empty()) return Fail(ErrEmptyPayload);
  NUMIR_TRY(Signature s, ParseSignature(signature_document));
  std::string computed = Digest(payload);
  if (computed != s.Digest) {
    return Fail(Errorf("%w: payload=%s sig=%s", ErrDigestMismatch, computed, s.Digest));
  }
  NUMIR_TRY(base::Ed25519PublicKey pk, store.lookup(s.KeyID, at));
  auto sig = base::Base64Std.Decode(Trim(s.Sig));  // checked by ParseSignature
  if (!sig || !base::Ed25519Verify(pk, View(payload), *sig)) {
    return Fail(Errorf("%w: keyId=%s", ErrVerificationFailed, s.KeyID));
  }
  return s;
}

std::string LabelledDigest(std::string_view label, std::string_view canonical_json) {
  base::Sha256Digest sum = base::Sha256(canonical_json);
  std::string out;
  out.reserve(label.size() + 1 + sum.size());
  out.append(label);
  out.push_back('\n');
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

}  // namespace numir::signing
