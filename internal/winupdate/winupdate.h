// Self-update of the desktop app: where installers are stored, the manifest and the address
// policy every update request and redirect obeys, the size-capped download named by its
// digest, versions, the verification of a downloaded installer and its elevated start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"

namespace numir::winupdate {

inline constexpr int64_t kMaxInstaller = 64 * 1024 * 1024;
inline constexpr int64_t kMaxManifest = 65536;
inline constexpr std::string_view kPathPrefix = "/download/windows/";
inline constexpr std::string_view kUserAgent = "NUMIR-Windows-Update";
inline constexpr int kMaxRedirects = 2;

// The build's settings: the update server (the one allowed host) and the expected publisher.
std::string_view UpdateHost();
std::string_view ExpectedPublisher();

inline const base::Error ErrNotSigned = base::NewError("file is not signed");
inline const base::Error ErrPromptDeclined = base::NewError("the administrator prompt was declined");

// The payload of an update refusal: "update refused at <Step>: <cause>", unwrapping to Err.
struct Error {
  std::string Step;
  base::Error Err;
};
base::Error Refuse(std::string_view step, base::Error cause);

struct Manifest {
  int64_t Schema = 0;
  std::string Version;
  int64_t Build = 0;
  int64_t MinSupportedBuild = 0;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Publisher;
  std::map<std::string, std::string> Notes;
  std::string PublishedAt;

  base::Status check() const;
};

struct Version {
  std::string Text;

  struct Parsed {
    uint32_t Major = 0, Minor = 0, Patch = 0, Build = 0;
    std::vector<std::string> Pre;
  };
  bool Dev() const;
  base::Result<Parsed> parse() const;
  // -1, 0 or 1.
  base::Result<int> Compare(const Version& other) const;
};

// A client whose settings requests copy: the transport (the seam tests fill) and a time-out.
struct Client {
  std::shared_ptr<base::http::RoundTripper> Transport;
  base::Duration Timeout{};
};
// The transport used when no client is given: HTTPS checked against the system's roots.
std::shared_ptr<base::http::RoundTripper> DefaultTransport();

base::Result<std::string> UpdatesDir();
std::string manifestURLFor(std::string_view channel);

base::Status checkURL(std::string_view address, std::string_view ending);
base::Status CheckURL(std::string_view address);
base::Status checkManifestURL(std::string_view address);

// An open answer with status 200: the body reads through `Read`, `Close` ends it.
struct Answer {
  base::http::Response Response;
  size_t Offset = 0;  // into Response.body when it carries no stream
  base::Result<size_t> Read(std::span<uint8_t> buf);
  void Close();
};
using RedirectRule = std::function<base::Status(std::string_view)>;
base::Result<std::unique_ptr<Answer>> get(const base::Context& ctx, const Client* client,
                                          std::string_view address, const RedirectRule& rule,
                                          base::Duration timeout);

base::Result<Manifest> ParseManifest(std::string_view bytes);
base::Result<Manifest> FetchManifest(const base::Context& ctx, const Client* client,
                                     std::string_view address);
base::Result<std::string> Download(const base::Context& ctx, const Client* client,
                                   std::string_view address, std::string_view folder,
                                   int64_t announced_size);

// Verification.
struct Signer {
  std::string Organization;
  bool Timestamped = false;
  bool RevocationChecked = false;
};
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual base::Result<Signer> CheckSignature(std::string_view path) = 0;
  virtual base::Result<std::string> FileVersion(std::string_view path) = 0;
};

struct Hashed {
  std::string Hex;
  int64_t Bytes = 0;
};
using ReadFunc = std::function<base::Result<size_t>(std::span<uint8_t>)>;
base::Result<Hashed> hashReader(const ReadFunc& read);
base::Result<Hashed> hashFile(std::string_view path);

base::Status Verify(std::string_view path, std::string_view running, SignatureVerifier* verifier,
                    const Manifest& m);

// The system's Authenticode check (Windows); elsewhere every call fails.
class Authenticode : public SignatureVerifier {
 public:
  bool CacheOnly = false;
  base::Result<Signer> CheckSignature(std::string_view path) override;
  base::Result<std::string> FileVersion(std::string_view path) override;
};

// Holds the file against changes, verifies it, hashes it again through the held handle and
// starts it elevated, holding the file until the installer holds its own image (its window
// waits for input, or it ended; a minute at most). parent_window is the prompt's owner (an
// HWND on Windows).
base::Status VerifyAndLaunch(std::string_view path, std::string_view running, void* parent_window,
                             const Manifest& m);

}  // namespace numir::winupdate
