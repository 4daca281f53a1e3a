// The COM face of the automation provider: four method tables over the portable answers of
// uia.cpp, VARIANTs, BSTRs and SAFEARRAYs, and the system's automation procedures.
#include <windows.h>
#include <ole2.h>
#include <uiautomationcore.h>

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/windowsui/sys_windows.h"
#include "internal/windowsui/uia.h"

namespace numir::windowsui {
namespace {

// From the automation API header, which C++ cannot include (a parameter is named new).
constexpr int32_t kUiaAppendRuntimeId = 3;

using ReturnRawFn = LRESULT WINAPI(HWND, WPARAM, LPARAM, IRawElementProviderSimple*);
using HostFn = HRESULT WINAPI(HWND, IRawElementProviderSimple**);
using ListeningFn = BOOL WINAPI();
using RaiseFn = HRESULT WINAPI(IRawElementProviderSimple*, EVENTID);
using RaiseStructureFn = HRESULT WINAPI(IRawElementProviderSimple*, int, int*, int);
using AllocFn = BSTR WINAPI(const OLECHAR*);
using VectorFn = SAFEARRAY* WINAPI(VARTYPE, LONG, ULONG);
using PutFn = HRESULT WINAPI(SAFEARRAY*, LONG*, void*);
using ToScreenFn = BOOL WINAPI(HWND, POINT*);
using ForegroundFn = HWND WINAPI();

struct uiaProcs {
  windowsdll::LazyProc<ReturnRawFn> returnRaw{Library("uiautomationcore.dll"), "UiaReturnRawElementProvider"};
  windowsdll::LazyProc<HostFn> host{Library("uiautomationcore.dll"), "UiaHostProviderFromHwnd"};
  windowsdll::LazyProc<ListeningFn> listening{Library("uiautomationcore.dll"), "UiaClientsAreListening"};
  windowsdll::LazyProc<RaiseFn> raise{Library("uiautomationcore.dll"), "UiaRaiseAutomationEvent"};
  windowsdll::LazyProc<RaiseStructureFn> raiseStructure{Library("uiautomationcore.dll"),
                                                        "UiaRaiseStructureChangedEvent"};
  windowsdll::LazyProc<AllocFn> alloc{Library("oleaut32.dll"), "SysAllocString"};
  windowsdll::LazyProc<VectorFn> vector{Library("oleaut32.dll"), "SafeArrayCreateVector"};
  windowsdll::LazyProc<PutFn> put{Library("oleaut32.dll"), "SafeArrayPutElement"};
  windowsdll::LazyProc<ToScreenFn> toScreen{Library("user32.dll"), "ClientToScreen"};
  windowsdll::LazyProc<ForegroundFn> foreground{Library("user32.dll"), "GetForegroundWindow"};

  bool All() const {
    return returnRaw.Get() && host.Get() && listening.Get() && raise.Get() && raiseStructure.Get() && alloc.Get() &&
           vector.Get() && put.Get() && toScreen.Get();
  }
};

uiaProcs& procs() {
  static uiaProcs* p = new uiaProcs;
  return *p;
}

constexpr GUID kIidInvoke = {0x54fcb24b, 0xe18e, 0x47a2, {0xb4, 0xd3, 0xec, 0xcb, 0xe7, 0x75, 0x99, 0xa2}};

uiaIid iidOf(REFIID riid) {
  if (IsEqualGUID(riid, __uuidof(IUnknown))) return uiaIid::kUnknown;
  if (IsEqualGUID(riid, __uuidof(IRawElementProviderSimple))) return uiaIid::kSimple;
  if (IsEqualGUID(riid, __uuidof(IRawElementProviderFragment))) return uiaIid::kFragment;
  if (IsEqualGUID(riid, __uuidof(IRawElementProviderFragmentRoot))) return uiaIid::kFragmentRoot;
  if (IsEqualGUID(riid, kIidInvoke)) return uiaIid::kInvoke;
  return uiaIid::kOther;
}

// The id comes as a pointer, so that a null one is seen.
HRESULT STDMETHODCALLTYPE mQueryInterface(void* self, const IID* riid, void** out) {
  return uiaQueryInterface(self, riid ? iidOf(*riid) : uiaIid::kNone, out);
}
ULONG STDMETHODCALLTYPE mAddRef(void* self) { return uiaAddRef(self); }
ULONG STDMETHODCALLTYPE mRelease(void* self) { return uiaRelease(self); }

HRESULT STDMETHODCALLTYPE mProviderOptions(void*, ProviderOptions* out) {
  if (!out) return E_POINTER;
  *out = ProviderOptions_ServerSideProvider;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE mPatternProvider(void* self, PATTERNID id, IUnknown** out) {
  return uiaPatternProvider(self, id, reinterpret_cast<void**>(out));
}
HRESULT STDMETHODCALLTYPE mPropertyValue(void* self, PROPERTYID id, VARIANT* out) {
  if (!out) return E_POINTER;
  std::memset(out, 0, sizeof(*out));
  out->vt = VT_EMPTY;
  uiaValue v;
  HRESULT hr = uiaPropertyValue(self, id, &v);
  if (hr != S_OK) return hr;
  switch (v.kind) {
    case uiaValue::kEmpty:
      break;
    case uiaValue::kI4:
      out->vt = VT_I4;
      out->lVal = v.i4;
      break;
    case uiaValue::kBool:
      out->vt = VT_BOOL;
      out->boolVal = v.b ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case uiaValue::kText: {
      if (!base::ValidUTF8(v.text)) break;
      std::wstring w = base::UTF8ToWide(v.text);
      if (BSTR b = sys::Call(procs().alloc, w.c_str())) {
        out->vt = VT_BSTR;
        out->bstrVal = b;
      }
      break;
    }
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE mHostProvider(void* self, IRawElementProviderSimple** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  uintptr_t hwnd = 0;
  HRESULT hr = uiaHostHwnd(self, &hwnd);
  if (hr != S_OK || !hwnd) return hr;
  return sys::Call(procs().host, reinterpret_cast<HWND>(hwnd), out);
}

HRESULT STDMETHODCALLTYPE mNavigate(void* self, NavigateDirection dir, IRawElementProviderFragment** out) {
  return uiaNavigate(self, int32_t(dir), reinterpret_cast<void**>(out));
}
HRESULT STDMETHODCALLTYPE mRuntimeId(void* self, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  uint32_t key = 0;
  HRESULT hr = uiaRuntimeID(self, &key);
  if (hr != S_OK || key == 0) return hr;
  SAFEARRAY* sa = sys::Call(procs().vector, VARTYPE(VT_I4), LONG(0), ULONG(2));
  if (!sa) return E_FAIL;
  int32_t values[2] = {kUiaAppendRuntimeId, int32_t(key)};
  for (LONG i = 0; i < 2; ++i) (void)sys::Call(procs().put, sa, &i, static_cast<void*>(&values[i]));
  *out = sa;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE mBoundingRect(void* self, UiaRect* out) {
  if (!out) return E_POINTER;
  *out = {};
  ScreenRect r;
  HRESULT hr = uiaBoundingRect(self, &r);
  if (hr == S_OK) *out = {r.left, r.top, r.width, r.height};
  return hr;
}
HRESULT STDMETHODCALLTYPE mEmbeddedRoots(void*, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE mSetFocus(void* self) { return uiaSetFocus(self); }
HRESULT STDMETHODCALLTYPE mFragmentRoot(void* self, IRawElementProviderFragmentRoot** out) {
  return uiaFragmentRoot(self, reinterpret_cast<void**>(out));
}
HRESULT STDMETHODCALLTYPE mFromPoint(void* self, double x, double y, IRawElementProviderFragment** out) {
  return uiaFromPoint(self, x, y, reinterpret_cast<void**>(out));
}
HRESULT STDMETHODCALLTYPE mGetFocus(void* self, IRawElementProviderFragment** out) {
  return uiaGetFocus(self, reinterpret_cast<void**>(out));
}
HRESULT STDMETHODCALLTYPE mInvoke(void* self) { return uiaInvoke(self); }

// The method tables in the order the interfaces declare them.
void* const kSimpleTable[] = {reinterpret_cast<void*>(mQueryInterface), reinterpret_cast<void*>(mAddRef),
                              reinterpret_cast<void*>(mRelease),        reinterpret_cast<void*>(mProviderOptions),
                              reinterpret_cast<void*>(mPatternProvider), reinterpret_cast<void*>(mPropertyValue),
                              reinterpret_cast<void*>(mHostProvider)};
void* const kFragmentTable[] = {reinterpret_cast<void*>(mQueryInterface), reinterpret_cast<void*>(mAddRef),
                                reinterpret_cast<void*>(mRelease),        reinterpret_cast<void*>(mNavigate),
                                reinterpret_cast<void*>(mRuntimeId),      reinterpret_cast<void*>(mBoundingRect),
                                reinterpret_cast<void*>(mEmbeddedRoots),  reinterpret_cast<void*>(mSetFocus),
                                reinterpret_cast<void*>(mFragmentRoot)};
void* const kRootTable[] = {reinterpret_cast<void*>(mQueryInterface), reinterpret_cast<void*>(mAddRef),
                            reinterpret_cast<void*>(mRelease), reinterpret_cast<void*>(mFromPoint),
                            reinterpret_cast<void*>(mGetFocus)};
void* const kInvokeTable[] = {reinterpret_cast<void*>(mQueryInterface), reinterpret_cast<void*>(mAddRef),
                              reinterpret_cast<void*>(mRelease), reinterpret_cast<void*>(mInvoke)};

class Win32UiaSys : public UiaSys {
 public:
  const void* Table(int i) override {
    static const void* const tables[4] = {kSimpleTable, kFragmentTable, kRootTable, kInvokeTable};
    return tables[i];
  }
  int64_t ReturnRawElementProvider(uintptr_t hwnd, uint64_t wparam, int64_t lparam, void* simple) override {
    return sys::Call(procs().returnRaw, reinterpret_cast<HWND>(hwnd), WPARAM(wparam), LPARAM(lparam),
                     static_cast<IRawElementProviderSimple*>(simple));
  }
  bool ClientsAreListening() override { return sys::Call(procs().listening) != FALSE; }
  void RaiseAutomationEvent(void* simple, int32_t id) override {
    (void)sys::Call(procs().raise, static_cast<IRawElementProviderSimple*>(simple), EVENTID(id));
  }
  void RaiseStructureChanged(void* simple, int32_t type) override {
    (void)sys::Call(procs().raiseStructure, static_cast<IRawElementProviderSimple*>(simple), int(type),
                    static_cast<int*>(nullptr), 0);
  }
  bool ClientToScreen(uintptr_t hwnd, int* x, int* y) override {
    POINT p = {0, 0};
    if (!sys::Call(procs().toScreen, reinterpret_cast<HWND>(hwnd), &p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
  }
  uintptr_t ForegroundWindow() override { return reinterpret_cast<uintptr_t>(sys::Call(procs().foreground)); }
};

}  // namespace

std::shared_ptr<UiaSys> uiaInit() {
  static const std::shared_ptr<UiaSys> bound = []() -> std::shared_ptr<UiaSys> {
    if (!procs().All()) return nullptr;
    return std::make_shared<Win32UiaSys>();
  }();
  return bound;
}

}  // namespace numir::windowsui
