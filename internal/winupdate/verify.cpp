/*
 * Decides whether a downloaded installer may replace the running build. Verify goes from cheap to
 * costly: running version and address, file size, hash, signature, then the version inside the
 * file. It returns at the first failure, wrapped by Refuse with the step's name, so later steps
 * may rely on earlier ones. The hashing helpers read in chunks and stop just past the size limit.
 */
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/winupdate/trust_internal.h"
#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {

using base::Errorf;
using base::Fail;

base::Result<Hashed> hashReader(const ReadFunc& read) {
  base::Sha256Hasher hasher;
  int64_t total = 0;
  std::vector<uint8_t> buf(64 * 1024);
  while (total <= kMaxInstaller) {
    // Allows one byte beyond kMaxInstaller, so a file of exactly the limit passes while a longer
    // one is noticed without reading the rest. The request is at least 1 byte, so a read of 0
    // means the end.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxInstaller + 1 - total));
    NUMIR_TRY(size_t n, read(std::span<uint8_t>(buf.data(), want)));
    if (n == 0) break;
    hasher.Write(std::span<const uint8_t>(buf.data(), n));
    total += static_cast<int64_t>(n);
  }
  if (total > kMaxInstaller) return Fail(Errorf("file is more than %d bytes", kMaxInstaller));
  auto digest = hasher.Sum();
  return Hashed{base::HexEncode(std::span<const uint8_t>(digest)), total};
}

base::Result<Hashed> hashFile(std::string_view path) {
  NUMIR_TRY(base::File f, base::Open(path));
  // The result is held back so that the file is closed after a failed read as well.
  auto out = hashReader([&f](std::span<uint8_t> buf) { return f.Read(buf); });
  // A read-only file's close reports nothing the hash needs.
  (void)f.Close();
  return out;
}

base::Status Verify(std::string_view path, std::string_view running, SignatureVerifier* verifier,
                    const Manifest& m) {
  Version run{std::string(running)};
  // Asked before parsing, because a version such as "1.4.0-dev" parses well and would otherwise go
  // on to be compared.
  if (run.Dev()) {
    return Fail(Refuse("running-build",
                       Errorf("the running NUMIR %q is a developer build, and developer builds are never updated",
                              running)));
  }
  if (auto p = run.parse(); !p) {
    return Fail(Refuse("running-build", Errorf("the running version is unknown: %w", p.error())));
  }
  if (auto st = CheckURL(m.URL); !st) return Fail(Refuse("url", st.error()));

  auto info = examineFile(path);
  if (!info) return Fail(Refuse("size", info.error()));
  if (!info->Regular) return Fail(Refuse("size", Errorf("%s is not a regular file", path)));
  // Size is settled before hashing, so a file of the wrong length is refused without being read.
  if (info->Size > kMaxInstaller) {
    return Fail(Refuse("size", Errorf("file is %d bytes, more than %d", info->Size, kMaxInstaller)));
  }
  if (info->Size != m.Size) {
    return Fail(Refuse("size", Errorf("file is %d bytes, latest.json says %d", info->Size, m.Size)));
  }

  auto hashed = hashFile(path);
  if (!hashed) return Fail(Refuse("sha256", hashed.error()));
  // The byte count is compared again because it comes from the read itself, not from the earlier
  // look at the file.
  if (hashed->Bytes != m.Size || hashed->Hex != m.SHA256) {
    return Fail(Refuse("sha256", Errorf("file hashes to %s (%d bytes), latest.json says %s (%d bytes)",
                                        hashed->Hex, hashed->Bytes, m.SHA256, m.Size)));
  }

  if (!verifier) return Fail(Refuse("signature", base::NewError("no signature verifier on this platform")));
  auto signer = verifier->CheckSignature(path);
  if (!signer) return Fail(Refuse("signature", signer.error()));
  if (signer->Organization != ExpectedPublisher()) {
    return Fail(Refuse("publisher", Errorf("signed by %q, not %q", signer->Organization, ExpectedPublisher())));
  }
  if (!signer->Timestamped) return Fail(Refuse("timestamp", base::NewError("the signature has no timestamp")));

  auto file_version = verifier->FileVersion(path);
  if (!file_version) {
    return Fail(Refuse("version", Errorf("reading the version resource: %w", file_version.error())));
  }
  Version fv{*file_version};
  if (fv.Dev()) return Fail(Refuse("version", Errorf("the file is developer build %q", *file_version)));
  auto newer = fv.Compare(run);
  if (!newer) return Fail(Refuse("version", newer.error()));
  // Equality is refused too, so neither a reinstall nor a downgrade gets through: running 1.4.0
  // accepts 1.4.1 but not 1.4.0 or 1.4.0-rc.1.
  if (*newer <= 0) {
    return Fail(Refuse("version", Errorf("the file is version %s, not newer than the running %s",
                                         *file_version, running)));
  }
  auto same = fv.Compare(Version{m.Version});
  if (!same || *same != 0) {
    return Fail(Refuse("version", Errorf("the file is version %s, latest.json says %s", *file_version, m.Version)));
  }
  return base::Ok();
}

}  // namespace numir::winupdate
