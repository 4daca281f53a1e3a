// The named TUN device on Windows: a Wintun adapter driven through the driver library that
// the installer places beside the program.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "internal/awginproc/awginproc.h"
#include "internal/awginproc/wintun.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"

namespace numir::awginproc {

namespace {

// The driver picks the adapter's GUID; Windows may then see a new network at every start.
constexpr const GUID* kRequestedAdapterGUID = nullptr;
constexpr const wchar_t* kTunnelType = L"NUMIR";

base::Error LastError(const std::string& what) {
  DWORD e = ::GetLastError();
  return base::Error::FromOS(base::Sprintf("%s: Windows error %d", what, int64_t(e)), int64_t(e));
}

struct Api {
  HMODULE module = nullptr;
  wintun::CreateAdapterFn CreateAdapter = nullptr;
  wintun::CloseAdapterFn CloseAdapter = nullptr;
  wintun::StartSessionFn StartSession = nullptr;
  wintun::EndSessionFn EndSession = nullptr;
  wintun::GetReadWaitEventFn GetReadWaitEvent = nullptr;
  wintun::ReceivePacketFn ReceivePacket = nullptr;
  wintun::ReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  wintun::AllocateSendPacketFn AllocateSendPacket = nullptr;
  wintun::SendPacketFn SendPacket = nullptr;
  base::Error err;
};

template <class F>
bool Resolve(HMODULE m, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
  return out != nullptr;
}

// The directory of the running program, with a trailing backslash.
std::wstring ProgramDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

const Api& LoadApi() {
  static Api api;
  static std::once_flag once;
  std::call_once(once, [] {
    std::wstring dir = ProgramDir();
    if (dir.empty()) {
      api.err = LastError("wintun: program directory unknown");
      return;
    }
    // A full path and no default search order: a wintun.dll planted elsewhere on the
    // search path is never loaded; its own imports come from System32 only.
    std::wstring path = dir + L"wintun.dll";
    api.module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!api.module) {
      api.err = LastError("wintun: load " + base::WideToUTF8(path));
      return;
    }
    HMODULE m = api.module;
    bool ok = Resolve(m, "WintunCreateAdapter", api.CreateAdapter) && Resolve(m, "WintunCloseAdapter", api.CloseAdapter) &&
              Resolve(m, "WintunStartSession", api.StartSession) && Resolve(m, "WintunEndSession", api.EndSession) &&
              Resolve(m, "WintunGetReadWaitEvent", api.GetReadWaitEvent) &&
              Resolve(m, "WintunReceivePacket", api.ReceivePacket) &&
              Resolve(m, "WintunReleaseReceivePacket", api.ReleaseReceivePacket) &&
              Resolve(m, "WintunAllocateSendPacket", api.AllocateSendPacket) &&
              Resolve(m, "WintunSendPacket", api.SendPacket);
    if (!ok) {
      api.err = LastError("wintun: the library lacks an entry point");
      ::FreeLibrary(m);
      api.module = nullptr;
    }
  });
  return api;
}

class WintunTun : public awgdevice::Tun {
 public:
  WintunTun(const Api& api, wintun::Adapter a, wintun::Session s, HANDLE read_wait, HANDLE quit, std::string name,
            int64_t mtu)
      : api_(api), adapter_(a), session_(s), read_wait_(read_wait), quit_(quit), name_(std::move(name)), mtu_(int(mtu)) {
    (void)events_.TrySend(awgdevice::TunEvent::kUp);
  }
  ~WintunTun() override {
    (void)Close();
    ::CloseHandle(quit_);
  }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    std::shared_lock g(use_);
    for (;;) {
      if (closed_.load()) return base::Fail(base::ErrFileClosed);
      DWORD size = 0;
      BYTE* p = api_.ReceivePacket(session_, &size);
      if (p) {
        size_t room = bufs[0].size() > offset ? bufs[0].size() - offset : 0;
        size_t n = size < room ? size : room;
        std::memcpy(bufs[0].data() + offset, p, n);
        api_.ReleaseReceivePacket(session_, p);
        sizes[0] = n;
        return size_t(1);
      }
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) return base::Fail(base::ErrFileClosed);
      if (e != ERROR_NO_MORE_ITEMS) return base::Fail(base::Error::FromOS("wintun: receive failed", int64_t(e)));
      HANDLE hs[2] = {read_wait_, quit_};
      DWORD w = ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) return base::Fail(base::ErrFileClosed);
    }
  }

  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock g(use_);
    size_t n = 0;
    for (auto b : bufs) {
      if (closed_.load()) return base::Fail(base::ErrFileClosed);
      if (b.size() <= offset) continue;
      size_t len = b.size() - offset;
      if (len > wintun::kMaxPacket) {
        n++;  // no adapter takes it; dropped like an overflow
        continue;
      }
      BYTE* p = api_.AllocateSendPacket(session_, DWORD(len));
      if (!p) {
        DWORD e = ::GetLastError();
        if (e == ERROR_HANDLE_EOF) return base::Fail(base::ErrFileClosed);
        if (e == ERROR_BUFFER_OVERFLOW) {
          n++;  // the ring is full: dropped, as a congested link would
          continue;
        }
        return base::Fail(base::Error::FromOS("wintun: send failed", int64_t(e)));
      }
      std::memcpy(p, b.data() + offset, len);
      api_.SendPacket(session_, p);
      n++;
    }
    return n;
  }

  int Mtu() const override { return mtu_.load(); }
  std::string Name() const override { return name_; }
  size_t BatchSize() const override { return 1; }
  void SetMtu(int mtu) override {
    if (mtu <= 0 || mtu == mtu_.load()) return;
    mtu_.store(mtu);
    (void)events_.TrySend(awgdevice::TunEvent::kMtuUpdate);
  }
  awgdevice::TunEvents* Events() override { return &events_; }

  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    ::SetEvent(quit_);
    // Readers and writers leave before the session ends under them.
    std::unique_lock g(use_);
    api_.EndSession(session_);
    api_.CloseAdapter(adapter_);
    events_.Close();
    return base::Ok();
  }

 private:
  const Api& api_;
  wintun::Adapter adapter_;
  wintun::Session session_;
  HANDLE read_wait_;
  HANDLE quit_;
  const std::string name_;
  std::atomic<int> mtu_;
  std::atomic<bool> closed_{false};
  std::shared_mutex use_;
  awgdevice::TunEvents events_{4};
};

base::Result<TunPtr> Create(const std::string& adapter, int64_t mtu) {
  const Api& api = LoadApi();
  if (api.err) return base::Fail(api.err);
  std::wstring wname = base::UTF8ToWide(adapter);
  wintun::Adapter a = api.CreateAdapter(wname.c_str(), kTunnelType, kRequestedAdapterGUID);
  if (!a) return base::Fail(LastError("wintun: create adapter"));
  wintun::Session s = api.StartSession(a, wintun::kRingCapacity);
  if (!s) {
    auto e = LastError("wintun: start session");
    api.CloseAdapter(a);
    return base::Fail(e);
  }
  HANDLE rw = api.GetReadWaitEvent(s);
  HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!rw || !quit) {
    auto e = LastError("wintun: events");
    if (quit) ::CloseHandle(quit);
    api.EndSession(s);
    api.CloseAdapter(a);
    return base::Fail(e);
  }
  return TunPtr(std::make_shared<WintunTun>(api, a, s, rw, quit, adapter, mtu));
}

}  // namespace

base::Result<TunPtr> TUNNamed(const std::string& adapter, int64_t mtu) {
  auto t = Create(adapter, mtu);
  if (!t) return base::Fail(base::Errorf("awginproc: create TUN %q: %w", adapter, t.error()));
  return t;
}

}  // namespace numir::awginproc
