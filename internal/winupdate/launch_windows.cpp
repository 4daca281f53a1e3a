// Authenticode through wintrust and crypt32, the version resource, the held installer and
// its elevated start through the shell.
#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/winupdate/launch_internal.h"
#include "internal/winupdate/trust_internal.h"
#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {

using base::Errorf;
using base::Fail;

namespace {

// Call it straight after the failing function, before another system call can replace the thread's
// error code.
base::Error LastError() { return base::OSError(static_cast<int64_t>(GetLastError())); }

// Runs one trust check with the revocation mode and flags that runTrust chose, and returns the raw
// code: 0 for trusted, 0x800B0100 for a file without a signature. No dialog is shown.
uint32_t TrustOnce(const std::wstring& path, uint32_t revoke, uint32_t flags) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = revoke;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = flags;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  HWND none = static_cast<HWND>(INVALID_HANDLE_VALUE);
  HRESULT hr = WinVerifyTrustEx(none, &action, &data);
  // The verify call leaves state allocated in data, so the close must use the same structure,
  // whatever the result was.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  // The close only releases the state; the first result counts.
  (void)WinVerifyTrustEx(none, &action, &data);
  return static_cast<uint32_t>(hr);
}

struct SignerRead {
  std::string organization;
  bool timestamped = false;
};

// Reads who signed the file and whether a timestamp is attached. It does not judge trust;
// CheckSignature has that done first.
base::Result<SignerRead> ReadSigner(const std::wstring& path) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr)) {
    return Fail(Errorf("reading the embedded signature: %w", LastError()));
  }
  // Releases both handles on each return below. The certificate's guard is declared later, so it
  // runs first, while the store is still open.
  struct Release {
    HCERTSTORE s;
    HCRYPTMSG m;
    ~Release() {
      if (m) CryptMsgClose(m);
      if (s) CertCloseStore(s, 0);
    }
  } release{store, msg};

  // The first call asks for the size only, the second fills the buffer.
  DWORD size = 0;
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    return Fail(Errorf("reading the signer: %w", LastError()));
  }
  if (size < kSignerInfoMin) return Fail(Errorf("signer information is %d bytes, too short", size));
  std::vector<uint8_t> buf(size);
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
    return Fail(Errorf("reading the signer: %w", LastError()));
  }
  // Checked again because the second call writes size anew; the cast below needs the whole fixed
  // part of the structure.
  if (size < kSignerInfoMin) return Fail(Errorf("signer information is %d bytes, too short", size));
  // The issuer, serial number and attributes point into buf, so buf must outlive info and wanted.
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());

  // Issuer and serial number together identify the signer's certificate among those embedded in
  // the file.
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                   CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  if (!cert) return Fail(Errorf("finding the signing certificate: %w", LastError()));
  struct FreeCert {
    PCCERT_CONTEXT c;
    ~FreeCert() { CertFreeCertificateContext(c); }
  } free_cert{cert};

  SignerRead out;
  char oid[] = "2.5.4.10";
  // The count includes the ending null: "Other" gives 6 and is cut to 5 characters below. A count
  // of 1 means no such attribute, and the organization stays empty.
  DWORD chars = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
  if (chars > 1) {
    std::wstring name(chars, L'\0');
    chars = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, name.data(), chars);
    name.resize(chars > 0 ? chars - 1 : 0);
    out.organization = base::WideToUTF8(name);
  }
  // Timestamps come in two forms, each with its own attribute; either one counts. They sit among
  // the unauthenticated attributes because they are added after signing.
  bool rfc3161 = false, pkcs9 = false;
  for (DWORD i = 0; i < info->UnauthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = info->UnauthAttrs.rgAttr[i];
    if (a.cValue < 1 || !a.pszObjId) continue;
    if (std::strcmp(a.pszObjId, "1.3.6.1.4.1.311.3.3.1") == 0) rfc3161 = true;
    if (std::strcmp(a.pszObjId, "1.2.840.113549.1.9.6") == 0) pkcs9 = true;
  }
  out.timestamped = rfc3161 || pkcs9;
  return out;
}

// Closes the handle on every way out of launchHeld, so the hold on the file ends exactly when that
// function returns.
struct Held {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Held() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

// Describes the name itself and follows no link: a folder, device or reparse point comes out as
// not regular.
base::Result<Examined> examineFile(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The attributes of the name itself: a junction or link answers as a reparse point.
  if (!GetFileAttributesExW(base::UTF8ToWide(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(base::PathError("GetFileAttributesEx", path, LastError()));
  }
  bool regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                           FILE_ATTRIBUTE_DEVICE)) == 0;
  // The size arrives in two halves: high 1 and low 0 make 4294967296 bytes.
  int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return Examined{size, regular};
}

// Trust is settled before the signer is read, so an organization is returned only for a signature
// that passed.
base::Result<Signer> Authenticode::CheckSignature(std::string_view path) {
  std::wstring wide = base::UTF8ToWide(path);
  NUMIR_TRY(bool revocation, runTrust(CacheOnly, [&](uint32_t revoke, uint32_t flags) {
              return TrustOnce(wide, revoke, flags);
            }));
  NUMIR_TRY(SignerRead s, ReadSigner(wide));
  return Signer{s.organization, s.timestamped, revocation};
}

// Returns the FileVersion text, and only if it agrees with the numeric version in the same
// resource; a file whose two versions differ is an error.
base::Result<std::string> Authenticode::FileVersion(std::string_view path) {
  std::wstring wide = base::UTF8ToWide(path);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return Fail(Errorf("no version resource: %w", LastError()));
  std::vector<uint8_t> data(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, data.data())) {
    return Fail(Errorf("reading the version resource: %w", LastError()));
  }
  void* fixed_p = nullptr;
  UINT fixed_len = 0;
  // 52 bytes is the size of VS_FIXEDFILEINFO, so the copy below stays inside the block.
  if (!VerQueryValueW(data.data(), L"\\", &fixed_p, &fixed_len) || !fixed_p || fixed_len < 52) {
    return Fail(base::NewError("the version resource has no numeric version"));
  }
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, fixed_p, sizeof fixed);
  void* trans_p = nullptr;
  UINT trans_len = 0;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &trans_p, &trans_len) || !trans_p ||
      trans_len < 4) {
    return Fail(base::NewError("the version resource has no translation table"));
  }
  // The first table entry is used: language 0x0409 and code page 0x04b0 lead to
  // "\StringFileInfo\040904b0\FileVersion".
  uint16_t lang = 0, cp = 0;
  std::memcpy(&lang, trans_p, 2);
  std::memcpy(&cp, static_cast<uint8_t*>(trans_p) + 2, 2);
  std::string query = base::Sprintf("\\StringFileInfo\\%04x%04x\\FileVersion", lang, cp);
  std::wstring wquery = base::UTF8ToWide(query);
  void* text_p = nullptr;
  UINT text_len = 0;
  if (!VerQueryValueW(data.data(), wquery.c_str(), &text_p, &text_len) || !text_p || text_len == 0) {
    return Fail(base::NewError("the version resource has no FileVersion string"));
  }
  std::wstring wtext(static_cast<const wchar_t*>(text_p), text_len);
  // The length may count the ending null, so the text is cut at the first one; a string of nulls
  // alone is then refused as empty.
  if (size_t nul = wtext.find(L'\0'); nul != std::wstring::npos) wtext.resize(nul);
  if (wtext.empty()) return Fail(base::NewError("the version resource has no FileVersion string"));
  std::string text = base::WideToUTF8(wtext);
  NUMIR_TRY(Version::Parsed v, Version{text}.parse());
  // Each half packs two numbers: 0x00020001 is major 2, minor 1. The lowest word, a fourth number,
  // is not compared.
  uint32_t major = HIWORD(fixed.dwFileVersionMS), minor = LOWORD(fixed.dwFileVersionMS);
  uint32_t patch = HIWORD(fixed.dwFileVersionLS);
  if (v.Major != major || v.Minor != minor || v.Patch != patch) {
    return Fail(Errorf("FileVersion %q disagrees with the numeric version %d.%d.%d", text, major, minor, patch));
  }
  return text;
}

base::Status shellRunAs(const std::string& target, void* parent, uint32_t hold_ms) {
  std::wstring path = base::UTF8ToWide(target);
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // Only a successful call is paired with CoUninitialize. If the thread already runs in another
  // COM mode, the start goes ahead without it.
  bool initialised = SUCCEEDED(init);  // S_FALSE: already initialised, counts as well
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // The first flag returns a process handle to wait on; the second makes the call finish its work
  // before it returns, as COM may be shut down right after.
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  sei.hwnd = static_cast<HWND>(parent);
  sei.lpVerb = L"runas";
  sei.lpFile = path.c_str();
  sei.nShow = SW_SHOWNORMAL;
  SetLastError(0);
  BOOL ok = ShellExecuteExW(&sei);
  // Read before CoUninitialize, which could overwrite it.
  DWORD code = GetLastError();
  if (initialised) CoUninitialize();
  if (!ok) {
    // Without an error code, the shell's older result value in hInstApp tells the reason.
    if (code == 0) code = static_cast<DWORD>(reinterpret_cast<INT_PTR>(sei.hInstApp));
    return Fail(launchError(code, base::OSError(code)));
  }
  // The shell may succeed without giving a process handle; then there is nothing to wait for.
  // Where waiting for input is not possible, as for a console program, the wait is for its end.
  // Running out of time is not an error.
  if (sei.hProcess) {
    // The caller's handle on the file stays open until the installer has taken its own: its
    // window waits for input (its main is past the hold), it ended, or the wait is over.
    if (WaitForInputIdle(sei.hProcess, hold_ms) == WAIT_FAILED) WaitForSingleObject(sei.hProcess, hold_ms);
    CloseHandle(sei.hProcess);
  }
  return base::Ok();
}

// Opens the file first, then verifies, hashes and starts it, all under one handle. Opening it
// after the verification would leave a gap in which the file could be swapped.
base::Status launchHeld(std::string_view path, std::string_view running, SignatureVerifier* verifier,
                        const Manifest& m, const StartFunc& start) {
  std::wstring wide = base::UTF8ToWide(path);
  // Read sharing only: nothing renames, deletes or rewrites the file from here until the
  // installer holds its own image.
  Held held;
  // Read sharing lets Verify open the same path. If another program has the file open for writing,
  // this call fails and the launch is refused.
  held.h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  if (held.h == INVALID_HANDLE_VALUE) return Fail(Refuse("launch", LastError()));

  NUMIR_TRY_STATUS(Verify(path, running, verifier, m));

  const base::Error changed = base::NewError("the file changed after it was verified");
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(held.h, zero, nullptr, FILE_BEGIN)) return Fail(Refuse("launch", changed));
  // Verify goes by path, so the held handle is hashed as well: this ties the bytes that matched
  // the manifest to the very file being held.
  auto again = hashReader([&](std::span<uint8_t> buf) -> base::Result<size_t> {
    DWORD got = 0;
    if (!ReadFile(held.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return Fail(LastError());
    return static_cast<size_t>(got);
  });
  // A read error counts as a change too, since the contents could not be confirmed.
  if (!again || again->Bytes != m.Size || again->Hex != m.SHA256) return Fail(Refuse("launch", changed));

  // Asks the handle, not the caller's path, for the name, so links on the way are resolved and the
  // start gets the held file's own location.
  std::wstring final_path(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(held.h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                      FILE_NAME_NORMALIZED);
  if (n == 0) return Fail(Refuse("launch", LastError()));
  // On success n leaves out the ending null; a value as large as the buffer is the size that would
  // have been needed.
  if (n >= final_path.size()) return Fail(Refuse("launch", base::NewError("the installer path is too long")));
  final_path.resize(n);
  std::string target = launchPath(base::WideToUTF8(final_path));
  if (target.size() > 32767) return Fail(Refuse("launch", base::NewError("the installer path is too long")));

  // start must not return before the installer can do without this hold, because the handle closes
  // right after.
  if (auto st = start(target); !st) return Fail(Refuse("launch", st.error()));
  return base::Ok();
}

// The verifier can live on the stack because launchHeld returns only after the start is over.
base::Status VerifyAndLaunch(std::string_view path, std::string_view running, void* parent_window,
                             const Manifest& m) {
  Authenticode verifier;
  return launchHeld(path, running, &verifier, m, [parent_window](const std::string& target) {
    return shellRunAs(target, parent_window, kHoldAfterStartMs);
  });
}

}  // namespace numir::winupdate
