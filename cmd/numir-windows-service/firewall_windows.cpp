// The filtering engine's session, opened as the firewall guard will open it. Removing the
// product's objects needs the guard, which this build does not carry yet: it says so rather
// than report a count it did not take.
#include <windows.h>
// windows.h first
#include <fwpmu.h>

#include "cmd/numir-windows-service/pieces.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::service {

namespace {

const windowsdll::LazyProc<decltype(::FwpmEngineOpen0)>& PFwpmEngineOpen0() {
  static const windowsdll::LazyProc<decltype(::FwpmEngineOpen0)> p(windowsdll::Sys("fwpuclnt.dll"), "FwpmEngineOpen0");
  return p;
}
const windowsdll::LazyProc<decltype(::FwpmEngineClose0)>& PFwpmEngineClose0() {
  static const windowsdll::LazyProc<decltype(::FwpmEngineClose0)> p(windowsdll::Sys("fwpuclnt.dll"), "FwpmEngineClose0");
  return p;
}

class engineFirewall final : public platformFirewall {
 public:
  explicit engineFirewall(HANDLE h) : h_(h) {}
  ~engineFirewall() override { (void)Close(); }  // nothing to tell
  base::Status Close() override {
    if (h_ == nullptr) return base::Ok();
    HANDLE h = h_;
    h_ = nullptr;
    auto f = PFwpmEngineClose0().Get();
    if (!f) return base::Fail(base::OSError(ERROR_PROC_NOT_FOUND));
    if (DWORD rc = f(h); rc != 0) return base::Fail(base::OSError(rc));
    return base::Ok();
  }
  base::Result<int64_t> RemoveEverything() override {
    return base::Fail(base::NewError("this build carries no filtering-layer guard to remove NUMIR's objects with"));
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Result<std::unique_ptr<platformFirewall>> openPlatformFirewall(std::string_view session, const LogFunc&) {
  NUMIR_TRY(auto open, PFwpmEngineOpen0().Find());
  std::wstring name = base::UTF8ToWide(session);
  FWPM_SESSION0 s{};
  s.displayData.name = name.data();
  HANDLE h = nullptr;
  if (DWORD rc = open(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h); rc != 0) return base::Fail(base::OSError(rc));
  return std::make_unique<engineFirewall>(h);
}

}  // namespace numir::service
