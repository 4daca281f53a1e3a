/*
 * Looks up the system's sound, notification-state and toast functions by name at run time, so a
 * missing export gives a fallback result instead of stopping the program from loading. One
 * soundSystem object wraps these lookups, and processSound hands the same object to every caller.
 */
#include <windows.h>

#include "cmd/numir-app/motion/chime.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::app {

namespace {

using playFn = BOOL(WINAPI*)(LPCWSTR, HMODULE, DWORD);
using stateFn = HRESULT(WINAPI*)(int*);
using roInitFn = HRESULT(WINAPI*)(int);
using roUninitFn = void(WINAPI*)();
using createStringFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, void**);
using deleteStringFn = HRESULT(WINAPI*)(void*);
using factoryFn = HRESULT(WINAPI*)(void*, const GUID*, void**);

template <typename F>
F proc(const char* dll, const char* name) {
  return reinterpret_cast<F>(windowsdll::Sys(dll).Proc(name));
}

class windowsSound : public soundSystem {
 public:
  int notificationState() override {
    static auto fn = proc<stateFn>("shell32.dll", "SHQueryUserNotificationState");
    // A missing export answers 5, while a call that fails answers 0, so the two cases stay
    // distinct for the caller.
    if (!fn) return 5;
    int st = 0;
    if (FAILED(fn(&st))) return 0;
    return st;
  }
  int toastNotificationMode() override {
    auto init = proc<roInitFn>("combase.dll", "RoInitialize");
    auto uninit = proc<roUninitFn>("combase.dll", "RoUninitialize");
    auto create = proc<createStringFn>("combase.dll", "WindowsCreateString");
    auto del = proc<deleteStringFn>("combase.dll", "WindowsDeleteString");
    auto factory = proc<factoryFn>("combase.dll", "RoGetActivationFactory");
    toastAPI api;
    // The five functions are filled in together or not at all, so toastModeWith is never given a
    // partly filled table.
    if (init && uninit && create && del && factory) {
      api.roInitialize = [init](int type) { return static_cast<int32_t>(init(type)); };
      api.roUninitialize = [uninit] { uninit(); };
      api.createString = [create](const std::u16string& s, void** h) {
        // wchar_t is 16 bits wide on Windows, so the cast keeps the units and s.size() is the
        // right length.
        return static_cast<int32_t>(
            create(reinterpret_cast<const wchar_t*>(s.data()), static_cast<UINT32>(s.size()), h));
      };
      api.deleteString = [del](void* h) { (void)del(h); };
      api.getActivationFactory = [factory](void* h, const comGuid& iid, void** out) {
        static_assert(sizeof(comGuid) == sizeof(GUID));
        return static_cast<int32_t>(factory(h, reinterpret_cast<const GUID*>(&iid), out));
      };
    }
    return toastModeWith(api);
  }
  bool play(const std::vector<uint8_t>& image) override {
    static auto fn = proc<playFn>("winmm.dll", "PlaySoundW");
    if (!fn) return false;
    // Asynchronous, no default sound, from memory: the image is never freed.
    return fn(reinterpret_cast<LPCWSTR>(image.data()), nullptr, 7) != FALSE;
  }
};

}  // namespace

// Created on the first call and never deleted, so the reference stays usable even while statics
// are destroyed at exit.
soundSystem& processSound() {
  static soundSystem* sys = new windowsSound();
  return *sys;
}

}  // namespace numir::app
