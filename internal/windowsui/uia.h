// The automation provider's portable core: snapshots of a window's areas, the objects handed
// to UI Automation and their answers. The COM method tables, VARIANTs, BSTRs and SAFEARRAYs
// are in uia_windows.cpp; everything they decide is decided here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/windowsui/shared.h"

namespace numir::windowsui {

struct Area;
class Window;
using AreaPtr = std::shared_ptr<Area>;

// COM results the provider answers.
namespace hres {
inline constexpr int32_t kOk = 0, kPointer = int32_t(0x80004003), kNoInterface = int32_t(0x80004002),
                         kFail = int32_t(0x80004005), kNotAvailable = int32_t(0x80040201),
                         kNotEnabled = int32_t(0x80040200);
}

inline constexpr int32_t kUiaRootObjectId = -25;
inline constexpr size_t kUiaMaxIfaces = 16384;

struct uiaElem {
  uint32_t key = 0;
  std::string id, name;
  int32_t ctl = 0;
  Rect rect;
  bool pinned = false, enabled = true, click = false;
  // The source area; a queued press finds it only while it is still this area.
  std::weak_ptr<Area> area;
};

struct uiaSnap {
  uint64_t gen = 0, sig = 0;
  std::vector<uiaElem> elems;
  std::unordered_map<uint32_t, int> byKey;
  int focus = -1;
  int scroll = 0, width = 0, height = 0;
  double scale = 1;
  const uiaElem* find(uint32_t key) const {
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : &elems[size_t(it->second)];
  }
};

uint32_t uiaKeyOf(std::string_view id);
// At most 512 code points, NUL as a space.
std::string uiaClean(std::string_view text);
// prev: the window's current snapshot, or null for the first.
std::shared_ptr<const uiaSnap> buildSnap(const std::vector<AreaPtr>& areas, int focus, int scroll, int width,
                                         int height, double scale, const uiaSnap* prev);
// The element under a logical client point; null when none.
const uiaElem* uiaAt(const uiaSnap& s, int x, int y);
bool uiaOffscreen(const uiaSnap& s, const uiaElem& e);
struct ScreenRect {
  double left = 0, top = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};
// An element's rectangle in screen px from the client origin.
ScreenRect uiaRect(const uiaSnap& s, const uiaElem& e, int ox, int oy);

// The system's automation calls: uiautomationcore and user32 on Windows, a double in tests.
class UiaSys {
 public:
  virtual ~UiaSys() = default;
  // Method table i (IRawElementProviderSimple, Fragment, FragmentRoot, IInvokeProvider).
  virtual const void* Table(int i) = 0;
  virtual int64_t ReturnRawElementProvider(uintptr_t hwnd, uint64_t wparam, int64_t lparam, void* simple) = 0;
  virtual bool ClientsAreListening() = 0;
  virtual void RaiseAutomationEvent(void* simple, int32_t id) = 0;
  virtual void RaiseStructureChanged(void* simple, int32_t type) = 0;
  // false when the call failed; the origin stays (0, 0) then.
  virtual bool ClientToScreen(uintptr_t hwnd, int* x, int* y) = 0;
  virtual uintptr_t ForegroundWindow() = 0;
};

struct uiaObj;

// The automation state of one window. Every object handed out for the window shares it, so
// a client's late call after the window went finds it detached, never the freed window.
class uiaWin {
 public:
  uiaWin(Window* w, uintptr_t hwnd, std::shared_ptr<UiaSys> sys) : hwnd(hwnd), sys(std::move(sys)), win_(w) {}

  std::atomic<std::shared_ptr<const uiaSnap>> snap;
  std::atomic<bool> live{false};
  const uintptr_t hwnd;
  const std::shared_ptr<UiaSys> sys;

  // Under the provider lock: the root while the window holds it, the element objects alive.
  uiaObj* root = nullptr;
  std::map<uint32_t, uiaObj*> kids;

  // The window thread's bookkeeping of publications.
  uint32_t focusKey = 0;
  uint64_t lastGen = 0;
  bool published = false, publishing = false;

  // Queues fn to the window thread; false once detached.
  bool post(std::function<void(Window&)> fn);
  // The window is going: later posts do nothing.
  void detach();
  bool attached();

 private:
  std::mutex mu_;  // guards win_
  Window* win_;
};

// Interface ids the provider tells apart.
enum class uiaIid { kNone, kUnknown, kSimple, kFragment, kFragmentRoot, kInvoke, kOther };

// A property value: VT_EMPTY, VT_I4, VT_BOOL or a BSTR.
struct uiaValue {
  enum Kind { kEmpty, kI4, kBool, kText } kind = kEmpty;
  int32_t i4 = 0;
  bool b = false;
  std::string text;
};

// Process-wide switches.
bool uiaOn();
bool uiaDeadNow();
bool uiaAskedNow();
size_t uiaIfaceCount();

// The root object of a window's state: made with one reference on first use; its
// IRawElementProviderSimple pointer. Null when the table is full.
void* uiaRootOf(const std::shared_ptr<uiaWin>& w);
// An element object for a key with one more reference (slot 0); null when the table is full.
void* uiaKid(const std::shared_ptr<uiaWin>& w, uint32_t key);
// Drops the window's own reference to its root.
void uiaDropRoot(const std::shared_ptr<uiaWin>& w);

uint32_t uiaAddRef(void* self);
uint32_t uiaRelease(void* self);
int32_t uiaQueryInterface(void* self, uiaIid iid, void** out);

int32_t uiaPropertyValue(void* self, int32_t prop, uiaValue* out);
int32_t uiaPatternProvider(void* self, int32_t pattern, void** out);
// hwnd 0 for an element.
int32_t uiaHostHwnd(void* self, uintptr_t* hwnd);
int32_t uiaNavigate(void* self, int32_t dir, void** out);
// key 0: no runtime id (the root).
int32_t uiaRuntimeID(void* self, uint32_t* key);
int32_t uiaBoundingRect(void* self, ScreenRect* out);
int32_t uiaSetFocus(void* self);
int32_t uiaFragmentRoot(void* self, void** out);
int32_t uiaFromPoint(void* self, double x, double y, void** out);
int32_t uiaGetFocus(void* self, void** out);
int32_t uiaInvoke(void* self);

}  // namespace numir::windowsui

namespace numir::windowsui {
// Binds the system's automation procedures once per process (Windows); null when one of
// them is missing, and then for good.
std::shared_ptr<UiaSys> uiaInit();
}  // namespace numir::windowsui
