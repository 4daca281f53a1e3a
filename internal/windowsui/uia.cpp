/*
 * Turns a window's areas into immutable snapshots and answers UI Automation clients from them. The
 * window thread builds a snapshot and stores it atomically; an answer about an element looks the
 * calling object up in a process-wide table, loads the current snapshot once and finds the element
 * by key. Objects hold a key rather than an element, so one object keeps working across snapshots
 * as long as its key is present. Presses and focus moves are queued to the window thread. An
 * exception that escapes an answer turns the provider off for the whole process.
 */
#include "internal/windowsui/uia.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "internal/windowsui/startup.h"
#include "internal/windowsui/window.h"

namespace numir::windowsui {

// Snapshots.

uint32_t uiaKeyOf(std::string_view id) {
  // FNV-1a over the bytes of the id. The same id gives the same hash in a later snapshot, which is
  // how a client's object finds its element again.
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string uiaClean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int points = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so the cut falls
    // before the 513th lead byte and does not split a character.
    bool lead = (c & 0xC0) != 0x80;
    if (lead && ++points > 512) break;
    out.push_back(c == 0 ? ' ' : char(c));
  }
  return out;
}

namespace {

struct uiaFnv64 {
  uint64_t h = 0xcbf29ce484222325ull;
  void feed(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  }
};

std::string uiaHex(uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  return s;
}

}  // namespace

// Areas that are hidden, have Role 1, or have neither text nor a click handler yield no element,
// so positions in elems and in areas differ. The result is const, and readers on other threads use
// it without a lock.
std::shared_ptr<const uiaSnap> buildSnap(const std::vector<AreaPtr>& areas, int focus, int scroll, int width,
                                         int height, double scale, const uiaSnap* prev) {
  auto s = std::make_shared<uiaSnap>();
  s->scroll = scroll;
  s->width = width;
  s->height = height;
  s->scale = scale;
  uiaFnv64 hash;
  std::unordered_map<std::string, int> stems;
  for (size_t i = 0; i < areas.size(); ++i) {
    const AreaPtr& a = areas[i];
    if (!a || a->Hidden || a->Role == 1) continue;
    // The name falls back from Says to Name, but the id below is built from Name alone, so a
    // change of Says leaves the id as it was.
    const std::string& text = a->Says.empty() ? a->Name : a->Says;
    uiaElem e;
    e.click = bool(a->Click);
    std::string kind;
    if (e.click) {
      kind = a->Role == 2 ? "l" : "b";
      e.ctl = a->Role == 2 ? 50005 : 50000;
    } else {
      if (text.empty()) continue;
      kind = "t";
      e.ctl = 50020;
    }
    std::string stem = kind + ":" + a->Name;
    // Numbers repeats of one stem in area order: two buttons named ok become b:ok#0 and b:ok#1,
    // while a text named ok starts its own count with t:ok#0.
    int n = stems[stem]++;
    e.id = stem + "#" + std::to_string(n);
    // Key 0 means the root, or no focus, so a hash of 0 moves on to 1. A collision moves on to the
    // next free key.
    uint32_t key = uiaKeyOf(e.id);
    while (key == 0 || s->byKey.contains(key)) ++key;
    e.key = key;
    e.name = uiaClean(text);
    e.rect = a->rect;
    e.pinned = a->Pinned;
    e.enabled = !a->Disabled;
    e.area = a;
    // focus comes in as an index into areas and is stored as an index into elems. If the focused
    // area was skipped, it stays -1.
    if (int(i) == focus) s->focus = int(s->elems.size());
    s->byKey[key] = int(s->elems.size());
    // Scroll, window size, scale and focus are left out of the signature, so a change in those
    // alone does not advance gen.
    hash.feed(uiaHex(key) + "|" + e.name + "|" + std::to_string(e.ctl) + "|" + std::to_string(e.rect.X) + "," +
              std::to_string(e.rect.Y) + "," + std::to_string(e.rect.W) + "," + std::to_string(e.rect.H) + "|" +
              (e.enabled ? "true" : "false") + (e.pinned ? "true" : "false") + ";");
    s->elems.push_back(std::move(e));
  }
  s->sig = hash.h;
  if (!prev) s->gen = 1;
  else s->gen = prev->sig == s->sig ? prev->gen : prev->gen + 1;
  return s;
}

// Searches pinned elements before scrolled ones, and each group from the back, so a later area
// wins over an earlier one it overlaps. Right and bottom edges are exclusive: X 0 with W 10 holds
// 0 to 9. The 64-bit sums keep large coordinates from overflowing.
const uiaElem* uiaAt(const uiaSnap& s, int x, int y) {
  auto holds = [&](const uiaElem& e, int64_t top) {
    return e.rect.X <= x && x < int64_t(e.rect.X) + e.rect.W && top <= y && y < top + e.rect.H;
  };
  for (auto it = s.elems.rbegin(); it != s.elems.rend(); ++it)
    if (it->pinned && holds(*it, it->rect.Y)) return &*it;
  for (auto it = s.elems.rbegin(); it != s.elems.rend(); ++it)
    if (!it->pinned && holds(*it, int64_t(it->rect.Y) - s.scroll)) return &*it;
  return nullptr;
}

// Touching an edge is not overlap: Y 320 with scroll 20 in a height of 300 gives y = 300, which is
// still off screen.
bool uiaOffscreen(const uiaSnap& s, const uiaElem& e) {
  int64_t x = e.rect.X, y = int64_t(e.rect.Y) - (e.pinned ? 0 : s.scroll);
  bool overlaps = x < s.width && 0 < x + e.rect.W && y < s.height && 0 < y + e.rect.H;
  return !overlaps;
}

ScreenRect uiaRect(const uiaSnap& s, const uiaElem& e, int ox, int oy) {
  double k = s.scale;
  double y = double(e.rect.Y) - (e.pinned ? 0 : s.scroll);
  double x = e.rect.X;
  // Rounds the edges and takes the size as their difference, so neighbours meet without a gap. At
  // scale 1.5, X 0 with W 1 spans 0 to 2, and X 1 with W 1 spans 2 to 3.
  double l = std::floor(x * k + 0.5), t = std::floor(y * k + 0.5);
  return {ox + l, oy + t, std::floor((x + e.rect.W) * k + 0.5) - l, std::floor((y + e.rect.H) * k + 0.5) - t};
}

// The window's automation state.

bool uiaWin::post(std::function<void(Window&)> fn) {
  // Held across Post, so detach cannot clear win_ between the check and the queuing.
  std::lock_guard lock(mu_);
  if (!win_) return false;
  Window* w = win_;
  w->Post([w, fn = std::move(fn)] { fn(*w); });
  return true;
}

void uiaWin::detach() {
  std::lock_guard lock(mu_);
  win_ = nullptr;
}

bool uiaWin::attached() {
  std::lock_guard lock(mu_);
  return win_ != nullptr;
}

// Objects and the interface table.

struct uiaObj {
  // The address of slots[i] is the pointer a client holds for interface i, and the value stored
  // there is the method table, as COM expects at the start of an interface. All four interfaces
  // share refs.
  const void* slots[4];
  int32_t refs = 0;
  std::shared_ptr<uiaWin> win;
  uint32_t key = 0;
  bool root = false;
};

namespace {

struct uiaRef {
  uiaObj* obj;
  int index;
};

struct uiaProcess {
  std::mutex mu;  // guards ifaces, every refs count, every window's root and kids
  // Keyed by interface address, four entries per object. A self pointer is looked up here before
  // it is dereferenced, so an address that is not in the map gets an error or 0.
  std::unordered_map<const void*, uiaRef> ifaces;
  std::atomic<bool> asked{false}, dead{false};
};

uiaProcess& uiaP() {
  static uiaProcess* p = new uiaProcess;  // outlives every window, as COM may call late
  return *p;
}

void* slotOf(uiaObj* o, int i) { return &o->slots[i]; }

// Under the provider lock.
uiaObj* newObjLocked(const std::shared_ptr<uiaWin>& w, uint32_t key, bool root) {
  auto& P = uiaP();
  // At four entries each, the cap of 16384 allows 4096 objects at once in the whole process.
  if (P.ifaces.size() + 4 > kUiaMaxIfaces) return nullptr;
  auto* o = new uiaObj;
  for (int i = 0; i < 4; ++i) {
    o->slots[i] = w->sys->Table(i);
    P.ifaces[slotOf(o, i)] = {o, i};
  }
  o->win = w;
  o->key = key;
  o->root = root;
  // This first reference belongs to whoever asked: the window for its root, the client for an
  // element.
  o->refs = 1;
  return o;
}

void freeObjLocked(uiaObj* o) {
  auto& P = uiaP();
  for (int i = 0; i < 4; ++i) P.ifaces.erase(slotOf(o, i));
  // A root that was dropped is no longer the one in win->root, so the pointer is cleared only if
  // it still names o.
  if (o->root) {
    if (o->win->root == o) o->win->root = nullptr;
  } else if (auto it = o->win->kids.find(o->key); it != o->win->kids.end() && it->second == o) {
    o->win->kids.erase(it);
  }
  delete o;
}

struct uiaSelf {
  std::shared_ptr<uiaWin> win;
  uint32_t key = 0;
  bool root = false;
  int index = 0;
};

// Copies out what the answer needs, so the lock is released before the work starts. The copied
// shared_ptr keeps the uiaWin alive even if another thread frees the object meanwhile.
bool lookupSelf(void* self, uiaSelf* out) {
  auto& P = uiaP();
  std::lock_guard lock(P.mu);
  auto it = P.ifaces.find(self);
  if (it == P.ifaces.end()) return false;
  out->win = it->second.obj->win;
  out->key = it->second.obj->key;
  out->root = it->second.obj->root;
  out->index = it->second.index;
  return true;
}

// The root's interface i with a new reference; null once the window gave it up.
void* rootRef(const std::shared_ptr<uiaWin>& w, int i) {
  auto& P = uiaP();
  std::lock_guard lock(P.mu);
  if (!w->root) return nullptr;
  ++w->root->refs;
  return slotOf(w->root, i);
}

// An element object's interface i with a new reference.
void* kidRef(const std::shared_ptr<uiaWin>& w, uint32_t key, int i) {
  void* p = uiaKid(w, key);
  // uiaKid returns slot 0, and the slots lie side by side, so i pointers further on is interface i
  // of the same object.
  return p ? static_cast<char*>(p) + i * sizeof(void*) : nullptr;
}

// Keeps exceptions from crossing into COM. One caught here sets dead, which makes uiaOn false, and
// is answered with kFail.
template <class F>
int32_t guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    uiaP().dead = true;
    return hres::kFail;
  }
}

std::pair<int, int> clientOrigin(const uiaWin& w) {
  int x = 0, y = 0;
  if (!w.sys->ClientToScreen(w.hwnd, &x, &y)) return {0, 0};
  return {x, y};
}

}  // namespace

bool uiaOn() { return !AutomationOff() && !uiaP().dead; }
bool uiaDeadNow() { return uiaP().dead; }
bool uiaAskedNow() { return uiaP().asked; }

size_t uiaIfaceCount() {
  auto& P = uiaP();
  std::lock_guard lock(P.mu);
  return P.ifaces.size();
}

// The caller gets no reference of its own: the single one made here is the window's, given back in
// uiaDropRoot.
void* uiaRootOf(const std::shared_ptr<uiaWin>& w) {
  auto& P = uiaP();
  std::lock_guard lock(P.mu);
  if (!w->root) {
    w->root = newObjLocked(w, 0, true);
    if (!w->root) return nullptr;
  }
  return slotOf(w->root, 0);
}

void uiaDropRoot(const std::shared_ptr<uiaWin>& w) {
  auto& P = uiaP();
  std::lock_guard lock(P.mu);
  uiaObj* r = w->root;
  if (!r) return;
  // The window's reference: the object lives on while clients hold theirs.
  w->root = nullptr;
  if (--r->refs <= 0) {
    r->refs = 0;
    freeObjLocked(r);
  }
}

// kids holds one object per key, so repeated walks return the same pointer as long as a client
// holds it.
void* uiaKid(const std::shared_ptr<uiaWin>& w, uint32_t key) {
  auto& P = uiaP();
  std::lock_guard lock(P.mu);
  if (auto it = w->kids.find(key); it != w->kids.end()) {
    ++it->second->refs;
    return slotOf(it->second, 0);
  }
  uiaObj* o = newObjLocked(w, key, false);
  if (!o) return nullptr;
  w->kids[key] = o;
  return slotOf(o, 0);
}

uint32_t uiaAddRef(void* self) {
  auto& P = uiaP();
  std::lock_guard lock(P.mu);
  auto it = P.ifaces.find(self);
  if (it == P.ifaces.end()) return 0;
  return uint32_t(++it->second.obj->refs);
}

uint32_t uiaRelease(void* self) {
  auto& P = uiaP();
  std::lock_guard lock(P.mu);
  auto it = P.ifaces.find(self);
  if (it == P.ifaces.end()) return 0;
  uiaObj* o = it->second.obj;
  if (o->refs > 0) --o->refs;
  int32_t n = o->refs;
  // A root is kept while its window holds it (its own reference keeps the count above 0).
  if (n == 0 && (!o->root || o->win->root != o)) freeObjLocked(o);
  return uint32_t(n);
}

int32_t uiaQueryInterface(void* self, uiaIid iid, void** out) {
  if (!out) return hres::kPointer;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me) || iid == uiaIid::kNone) return hres::kPointer;
    int slot = -1;
    switch (iid) {
      case uiaIid::kUnknown:
      case uiaIid::kSimple:
        slot = 0;
        break;
      case uiaIid::kFragment:
        slot = 1;
        break;
      case uiaIid::kFragmentRoot:
        if (me.root) slot = 2;
        break;
      case uiaIid::kInvoke:
        // The answer depends on the current snapshot, so an element that stops being clickable
        // stops offering this interface.
        if (!me.root) {
          auto s = me.win->snap.load();
          const uiaElem* e = s ? s->find(me.key) : nullptr;
          if (e && e->click) slot = 3;
        }
        break;
      default:
        break;
    }
    if (slot < 0) return hres::kNoInterface;
    // Steps from the interface asked to the one wanted: slot 1 to slot 3 is two pointers on, slot
    // 3 to slot 0 is three back.
    void* p = static_cast<char*>(self) + (slot - me.index) * int(sizeof(void*));
    // The lock was released after lookupSelf, so the object may be gone by now. uiaAddRef looks p
    // up again and returns 0 in that case.
    if (!uiaAddRef(p)) return hres::kPointer;
    *out = p;
    return hres::kOk;
  });
}

// A property not handled here leaves the value empty and still returns kOk; kNotAvailable is for
// an element missing from the snapshot or a provider turned off.
int32_t uiaPropertyValue(void* self, int32_t prop, uiaValue* out) {
  if (!out) return hres::kPointer;
  *out = {};
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (uiaDeadNow()) return hres::kNotAvailable;
    auto text = [&](std::string t) {
      out->kind = uiaValue::kText;
      out->text = std::move(t);
    };
    auto flag = [&](bool b) {
      out->kind = uiaValue::kBool;
      out->b = b;
    };
    if (me.root) {
      if (prop == 30024) text("NUMIR");
      return hres::kOk;
    }
    auto s = me.win->snap.load();
    const uiaElem* e = s ? s->find(me.key) : nullptr;
    if (!e) return hres::kNotAvailable;
    switch (prop) {
      case 30024:
        text("NUMIR");
        break;
      case 30003:
        out->kind = uiaValue::kI4;
        out->i4 = e->ctl;
        break;
      case 30005:
        text(e->name);
        break;
      case 30008:
        // s and e come from the same snapshot, so comparing addresses tells whether e is the
        // focused element. With another window in the foreground even that element reports false.
        flag(s->focus >= 0 && &s->elems[size_t(s->focus)] == e &&
             me.win->sys->ForegroundWindow() == me.win->hwnd);
        break;
      case 30009:
        flag(e->click && e->enabled);
        break;
      case 30010:
        flag(e->enabled);
        break;
      case 30011:
        text(e->id);
        break;
      case 30016:
      case 30017:
        flag(true);
        break;
      case 30022:
        flag(uiaOffscreen(*s, *e));
        break;
    }
    return hres::kOk;
  });
}

int32_t uiaPatternProvider(void* self, int32_t pattern, void** out) {
  if (!out) return hres::kPointer;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (uiaDeadNow()) return hres::kNotAvailable;
    if (me.root || pattern != 10000) return hres::kOk;
    auto s = me.win->snap.load();
    const uiaElem* e = s ? s->find(me.key) : nullptr;
    if (e && e->click) *out = kidRef(me.win, me.key, 3);
    return hres::kOk;
  });
}

int32_t uiaHostHwnd(void* self, uintptr_t* hwnd) {
  if (!hwnd) return hres::kPointer;
  *hwnd = 0;
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (me.root) *hwnd = me.win->hwnd;
    return hres::kOk;
  });
}

// dir 0 is the parent, 1 the next sibling, 2 the previous one, 3 the first child and 4 the last.
// Where nothing lies that way the result is null with kOk. A full interface table gives the same
// answer, which ends a walk early.
int32_t uiaNavigate(void* self, int32_t dir, void** out) {
  if (!out) return hres::kPointer;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (uiaDeadNow()) return hres::kNotAvailable;
    auto s = me.win->snap.load();
    if (me.root) {
      if (!s || s->elems.empty() || (dir != 3 && dir != 4)) return hres::kOk;
      *out = kidRef(me.win, (dir == 3 ? s->elems.front() : s->elems.back()).key, 1);
      return hres::kOk;
    }
    if (!s || !s->byKey.contains(me.key)) return hres::kNotAvailable;
    int i = s->byKey.at(me.key);
    switch (dir) {
      case 0:
        *out = rootRef(me.win, 1);
        break;
      case 1:
        if (size_t(i + 1) < s->elems.size()) *out = kidRef(me.win, s->elems[size_t(i + 1)].key, 1);
        break;
      case 2:
        if (i > 0) *out = kidRef(me.win, s->elems[size_t(i - 1)].key, 1);
        break;
    }
    return hres::kOk;
  });
}

int32_t uiaRuntimeID(void* self, uint32_t* key) {
  if (!key) return hres::kPointer;
  *key = 0;
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (me.root) return hres::kOk;
    auto s = me.win->snap.load();
    if (!s || !s->find(me.key)) return hres::kNotAvailable;
    *key = me.key;
    return hres::kOk;
  });
}

int32_t uiaBoundingRect(void* self, ScreenRect* out) {
  if (!out) return hres::kPointer;
  *out = {};
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    auto s = me.win->snap.load();
    if (!s) return hres::kNotAvailable;
    auto [ox, oy] = clientOrigin(*me.win);
    if (me.root) {
      *out = {double(ox), double(oy), s->width * s->scale, s->height * s->scale};
      return hres::kOk;
    }
    const uiaElem* e = s->find(me.key);
    if (!e) return hres::kNotAvailable;
    *out = uiaRect(*s, *e, ox, oy);
    return hres::kOk;
  });
}

int32_t uiaSetFocus(void* self) {
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (uiaDeadNow()) return hres::kNotAvailable;
    if (me.root) return hres::kOk;
    auto s = me.win->snap.load();
    const uiaElem* e = s ? s->find(me.key) : nullptr;
    if (!e) return hres::kNotAvailable;
    if (!e->click || !e->enabled) return hres::kNotEnabled;
    // Captures the weak_ptr and not the element: the area may be gone or replaced when this runs,
    // so uiaFocusOnUI checks it again.
    if (!me.win->post([a = e->area](Window& w) { w.uiaFocusOnUI(a); })) return hres::kNotAvailable;
    return hres::kOk;
  });
}

int32_t uiaFragmentRoot(void* self, void** out) {
  if (!out) return hres::kPointer;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    *out = rootRef(me.win, 2);
    return *out ? hres::kOk : hres::kNotAvailable;
  });
}

int32_t uiaFromPoint(void* self, double x, double y, void** out) {
  if (!out) return hres::kPointer;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (uiaDeadNow()) return hres::kNotAvailable;
    auto s = me.win->snap.load();
    // The negated comparison also turns away a NaN scale, which scale <= 0 would let through to
    // the divisions below.
    if (!s || !(s->scale > 0)) return hres::kOk;
    auto [ox, oy] = clientOrigin(*me.win);
    double lx = std::trunc((x - ox) / s->scale), ly = std::trunc((y - oy) / s->scale);
    const uiaElem* e = nullptr;
    constexpr double kLim = std::numeric_limits<int>::max();
    // Comparisons with NaN are false, and the limit keeps the casts to int in range, so such
    // points end up at the root.
    if (std::abs(lx) < kLim && std::abs(ly) < kLim) e = uiaAt(*s, int(lx), int(ly));
    if (e) *out = kidRef(me.win, e->key, 1);
    // Also reached when the element's object could not be made. Once the window gave up its root,
    // out stays null.
    if (!*out) *out = rootRef(me.win, 1);
    return hres::kOk;
  });
}

int32_t uiaGetFocus(void* self, void** out) {
  if (!out) return hres::kPointer;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (uiaDeadNow()) return hres::kNotAvailable;
    auto s = me.win->snap.load();
    if (s && s->focus >= 0) *out = kidRef(me.win, s->elems[size_t(s->focus)].key, 1);
    return hres::kOk;
  });
}

int32_t uiaInvoke(void* self) {
  return guarded([&]() -> int32_t {
    uiaSelf me;
    if (!lookupSelf(self, &me)) return hres::kPointer;
    if (uiaDeadNow() || me.root) return hres::kNotAvailable;
    auto s = me.win->snap.load();
    const uiaElem* e = s ? s->find(me.key) : nullptr;
    // Checked before enabled, so a plain text answers kNotAvailable while a disabled button
    // answers kNotEnabled.
    if (!e || !e->click) return hres::kNotAvailable;
    if (!e->enabled) return hres::kNotEnabled;
    if (!me.win->post([a = e->area](Window& w) { w.uiaClickOnUI(a); })) return hres::kNotAvailable;
    return hres::kOk;
  });
}

// The window's side, on its own thread.

std::pair<int64_t, bool> Window::uiaGetObject(uint64_t wparam, int64_t lparam) {
  if (int32_t(uint32_t(uint64_t(lparam))) != kUiaRootObjectId || !uiaOn()) return {0, false};
  try {
    if (!uia_) {
      std::shared_ptr<UiaSys> sys = platform_->Uia();
      if (!sys) return {0, false};
      uia_ = std::make_shared<uiaWin>(this, platform_->Hwnd(), std::move(sys));
    }
    // uia_ survives uiaDestroy in a detached state, so a late request is refused here and makes no
    // new root.
    if (!uia_->attached()) return {0, false};
    void* root = uiaRootOf(uia_);
    if (!root) return {0, false};
    // From here on uiaChanged and uiaPublish do their work. The snapshot has to be stored before
    // the root is handed over, as the client may query it at once.
    uia_->live = true;
    uiaP().asked = true;
    uiaSnapshot();
    return {uia_->sys->ReturnRawElementProvider(uia_->hwnd, wparam, lparam, root), true};
  } catch (...) {
    uiaP().dead = true;
    return {0, false};
  }
}

void Window::uiaSnapshot() {
  std::vector<AreaPtr> areas;
  int focus, scroll, w, h;
  double s;
  {
    std::lock_guard lock(mu_);
    areas = areas_;
    focus = focus_;
    scroll = scroll_y_;
    w = width_;
    h = height_;
    s = scale_;
  }
  auto prev = uia_->snap.load();
  auto next = buildSnap(areas, focus, scroll, w, h, s, prev.get());
  uia_->snap.store(next);
  // The first snapshot becomes the baseline, so what was already there is not announced as a
  // change.
  if (!uia_->published) {
    uia_->published = true;
    uia_->lastGen = next->gen;
    uia_->focusKey = next->focus >= 0 ? next->elems[size_t(next->focus)].key : 0;
  }
}

std::shared_ptr<const uiaSnap> Window::uiaCurrent() {
  return uia_ ? uia_->snap.load() : nullptr;
}

void* Window::uiaRoot() { return uia_ ? rootRef(uia_, 0) : nullptr; }

void Window::uiaChanged() {
  // Until a root has been requested in this process, a change costs one atomic read.
  if (!uiaAskedNow()) return;
  if (platform_->CurrentThreadId() == thread_) uiaPublish();
  else Post([this] { uiaPublish(); });
}

void Window::uiaPublish() {
  if (!uia_ || !uia_->live || !uiaOn() || uia_->publishing) return;
  uia_->publishing = true;
  try {
    // Read before uiaSnapshot, which overwrites both on the first publication.
    uint64_t gen = uia_->lastGen;
    uint32_t focus = uia_->focusKey;
    bool was = uia_->published;
    uiaSnapshot();
    auto s = uia_->snap.load();
    uia_->lastGen = s->gen;
    uia_->focusKey = s->focus >= 0 ? s->elems[size_t(s->focus)].key : 0;
    // The bookkeeping above moves on even with nobody listening, so a client that starts later is
    // not told of old changes.
    if (was && uia_->sys->ClientsAreListening()) {
      if (s->gen != gen) {
        if (void* root = rootRef(uia_, 0)) {
          uia_->sys->RaiseStructureChanged(root, 2);
          uiaRelease(root);
        }
      }
      // Key 0 is no focus, so losing the focus raises nothing.
      if (uia_->focusKey != 0 && uia_->focusKey != focus) {
        if (void* kid = uiaKid(uia_, uia_->focusKey)) {
          uia_->sys->RaiseAutomationEvent(kid, 20005);
          uiaRelease(kid);
        }
      }
    }
  } catch (...) {
    uiaP().dead = true;
  }
  uia_->publishing = false;
}

// Clearing live stops publication, the empty snapshot makes held elements answer kNotAvailable,
// and detach makes later posts fail. Only then is the system told, with a null provider, and the
// window's root reference dropped. A second call finds the window detached and returns.
void Window::uiaDestroy() {
  if (!uia_ || !uia_->attached()) return;
  uia_->live = false;
  uia_->snap.store(std::make_shared<const uiaSnap>());
  uia_->detach();
  uia_->sys->ReturnRawElementProvider(uia_->hwnd, 0, 0, nullptr);
  uiaDropRoot(uia_);
}

bool Window::uiaUsable(const AreaPtr& a) {
  if (!a) return false;
  std::lock_guard lock(mu_);
  // Compares pointers, so a queued press does not reach a new area that merely has the same name.
  if (std::find(areas_.begin(), areas_.end(), a) == areas_.end()) return false;
  return !a->Hidden && !a->Disabled && a->Click;
}

void Window::uiaClickOnUI(const std::weak_ptr<Area>& area) {
  AreaPtr a = area.lock();
  // uiaUsable has released mu_ by now, so the handler does not run under it.
  if (uiaUsable(a)) a->Click();
}

void Window::uiaFocusOnUI(const std::weak_ptr<Area>& area) {
  AreaPtr a = area.lock();
  if (!uiaUsable(a)) return;
  FocusArea(a);
  revealArea(a);
}

}  // namespace numir::windowsui
