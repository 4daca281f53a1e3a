/*
 * Plays a UI Automation client against a Window whose platform and system calls are doubles. A Rig
 * builds the window from a list of areas, Ask sends the request that hands over the root, and
 * Children walks the tree as a client would; the tests then check answers, raised events and
 * reference counts. The interface table is shared by the whole process, so elements a test keeps
 * are released at its end to leave room for the next. Queued presses and focus moves wait for
 * PumpAll.
 */
#include "internal/windowsui/uia.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/windowsui/recording.h"
#include "internal/windowsui/window.h"

namespace uia_test {
using namespace numir::windowsui;

// The system's automation calls as a client sees them: the pointer the window handed over,
// the events raised, a client area at (100, 200) on the screen.
struct FakeSys : UiaSys {
  // Each entry holds its own address, which gives four distinct non-null pointers. The tests call
  // the uia functions directly, so no method is reached through a table.
  const void* tables[4] = {&tables[0], &tables[1], &tables[2], &tables[3]};
  std::atomic<bool> listening{true};
  std::atomic<uintptr_t> foreground{0x1234};
  void* handed = nullptr;
  std::vector<std::pair<std::string, void*>> events;
  std::vector<std::string> raised_ids;  // the automation ids of the event's elements

  const void* Table(int i) override { return tables[i]; }
  int64_t ReturnRawElementProvider(uintptr_t, uint64_t, int64_t lparam, void* simple) override {
    // The null provider passed by uiaDestroy is recorded as gone and leaves handed as it was. The
    // 77 lets Ask see that the window passed this result on.
    if (simple) handed = simple;
    events.push_back({simple ? "return" : "gone", simple});
    return lparam == 0 ? 0 : 77;
  }
  bool ClientsAreListening() override { return listening; }
  void RaiseAutomationEvent(void* simple, int32_t id) override {
    events.push_back({"event " + std::to_string(id), simple});
    // Queries the element from inside the event, as a client may: its snapshot must be stored and
    // its object referenced by then.
    uiaValue v;
    if (uiaPropertyValue(simple, 30011, &v) == hres::kOk) raised_ids.push_back(v.text);
  }
  void RaiseStructureChanged(void* simple, int32_t type) override {
    events.push_back({"structure " + std::to_string(type), simple});
  }
  bool ClientToScreen(uintptr_t, int* x, int* y) override {
    *x = 100;
    *y = 200;
    return true;
  }
  uintptr_t ForegroundWindow() override { return foreground; }
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& e : events) n += e.first == what;
    return n;
  }
};

struct UiaPlatform : RecordingPlatform {
  UiaPlatform(std::shared_ptr<RecordingState> s, std::shared_ptr<FakeSys> sys)
      : RecordingPlatform(std::move(s)), sys_(std::move(sys)) {}
  std::shared_ptr<UiaSys> Uia() override { return sys_; }
  std::shared_ptr<FakeSys> sys_;
};

AreaPtr Button(const std::string& name, Rect r = {0, 0, 10, 10}) {
  auto a = std::make_shared<Area>();
  a->Name = name;
  a->rect = r;
  a->Click = [] {};
  return a;
}
AreaPtr Text(const std::string& name, Rect r = {0, 0, 10, 10}) {
  auto a = std::make_shared<Area>();
  a->Name = name;
  a->rect = r;
  return a;
}

struct Rig {
  std::shared_ptr<RecordingState> s = std::make_shared<RecordingState>();
  std::shared_ptr<FakeSys> sys = std::make_shared<FakeSys>();
  std::unique_ptr<Window> w;
  void* root = nullptr;
  std::vector<void*> held;

  explicit Rig(std::vector<AreaPtr> areas = {}, int content = 1000) {
    w = std::make_unique<Window>(std::make_unique<UiaPlatform>(s, sys), "NumirUiaTest");
    s->window = w.get();
    w->SetSize(400, 300);
    // With a client area of 400 by 300 this gives 600 by 450 screen pixels, the root's size in the
    // expected rectangles.
    w->SetScale(1.5);
    w->SetContent(std::move(areas), content);
  }
  // The body runs before the members are destroyed, so the kept objects are released while the
  // Rig's window still exists.
  ~Rig() {
    for (void* p : held) uiaRelease(p);
  }
  // Asks for the root as UI Automation does; the pointer handed out.
  void* Ask(int64_t lparam = -25) {
    int64_t r = 0;
    bool handled = w->HandleMessage(msg::kGetObject, 0, lparam, &r);
    if (!handled) return nullptr;
    EXPECT_EQ(r, 77);
    // Borrowed, not counted: the root lives on the window's own reference, so it must not go into
    // held.
    root = sys->handed;
    return root;
  }
  // Takes over one reference, which the destructor gives back. Null passes through unrecorded.
  void* Keep(void* p) {
    if (p) held.push_back(p);
    return p;
  }
  // The root's children, first to last, as fragment pointers.
  std::vector<void*> Children() {
    std::vector<void*> out;
    void* p = nullptr;
    EXPECT_EQ(uiaNavigate(root, 3, &p), hres::kOk);
    // The walk ends at the first null sibling. Each step returns a new reference, so a second walk
    // adds one more to the same objects.
    while (p) {
      out.push_back(Keep(p));
      void* next = nullptr;
      EXPECT_EQ(uiaNavigate(p, 1, &next), hres::kOk);
      p = next;
    }
    return out;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (void* c : Children()) ids.push_back(Text(c, 30011));
    return ids;
  }
  static std::string Text(void* obj, int prop) {
    uiaValue v;
    EXPECT_EQ(uiaPropertyValue(obj, prop, &v), hres::kOk);
    return v.kind == uiaValue::kText ? v.text : "<not text>";
  }
  // Negative results keep failure apart from false: -1 when the call failed, -2 when the value is
  // not a boolean.
  static int Flag(void* obj, int prop) {
    uiaValue v;
    if (uiaPropertyValue(obj, prop, &v) != hres::kOk) return -1;
    return v.kind == uiaValue::kBool ? int(v.b) : -2;
  }
};

TEST(UiaTree, ElementsIdsAndProperties) {
  auto hidden = Button("gone");
  hidden->Hidden = true;
  auto decor = Text("flourish");
  decor->Role = 1;
  auto link = Button("more");
  link->Role = 2;
  link->Says = "Read more";
  auto off = Button("off");
  off->Disabled = true;
  auto long_name = Text("long");
  // The explicit length keeps the NUL inside the string. Of the 603 characters 512 survive the
  // cut: a, a space for the NUL, b and 509 times x.
  long_name->Says = std::string("a\0b", 3) + std::string(600, 'x');
  // Nine areas yield six elements. The hidden one, the empty text and the one with Role 1 drop
  // out, and the numbers after # count only what is left.
  Rig r({Button("ok"), hidden, Text(""), Button("ok"), decor, Text("ok"), link, off, long_name});
  ASSERT_NE(r.Ask(), nullptr);
  EXPECT_EQ(r.Ids(), (std::vector<std::string>{"b:ok#0", "b:ok#1", "t:ok#0", "l:more#0", "b:off#0", "t:long#0"}));

  struct Case {
    size_t child;
    int ctl;
    std::string name;
    int enabled, focusable;
  };
  std::string cut = "a b" + std::string(509, 'x');
  Case cases[] = {
      {0, 50000, "ok", 1, 1},
      {2, 50020, "ok", 1, 0},
      {3, 50005, "Read more", 1, 1},
      {4, 50000, "off", 0, 0},
      {5, 50020, cut, 1, 0},
  };
  auto kids = r.Children();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    void* k = kids[c.child];
    uiaValue v;
    ASSERT_EQ(uiaPropertyValue(k, 30003, &v), hres::kOk);
    EXPECT_EQ(v.kind, uiaValue::kI4);
    EXPECT_EQ(v.i4, c.ctl);
    EXPECT_EQ(Rig::Text(k, 30005), c.name);
    EXPECT_EQ(Rig::Flag(k, 30010), c.enabled);
    EXPECT_EQ(Rig::Flag(k, 30009), c.focusable);
    EXPECT_EQ(Rig::Text(k, 30024), "NUMIR");
  }
  EXPECT_EQ(Rig::Text(r.root, 30024), "NUMIR");
  uiaValue v;
  // A property the root does not supply is still kOk, with an empty value.
  EXPECT_EQ(uiaPropertyValue(r.root, 30005, &v), hres::kOk);
  EXPECT_EQ(v.kind, uiaValue::kEmpty);
}

TEST(UiaTree, RootRequestNeedsTheRootObjectIdInTheLowWord) {
  struct Case {
    int64_t lparam;
    // 0xFFFFFFE7 is -25 without sign extension, and 0x1FFFFFFE7 has one more bit above the low 32,
    // which must be ignored.
    bool handled;
  } cases[] = {{-25, true}, {0xFFFFFFE7, true}, {0x1FFFFFFE7, true}, {25, false}, {-4, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lparam);
    Rig r({Button("ok")});
    EXPECT_EQ(r.Ask(c.lparam) != nullptr, c.handled);
  }
}

TEST(UiaTree, InterfacesAndReferences) {
  Rig r({Button("go"), Text("label")});
  ASSERT_NE(r.Ask(), nullptr);
  auto kids = r.Children();
  // Starts non-null, so the check below shows that a failed query clears it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(uiaQueryInterface(r.root, uiaIid::kSimple, nullptr), hres::kPointer);
  // The address of a local is not in the interface table, so the lookup must turn it away without
  // reading it as an object.
  EXPECT_EQ(uiaQueryInterface(&out, uiaIid::kSimple, &out), hres::kPointer);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(uiaQueryInterface(r.root, uiaIid::kNone, &out), hres::kPointer);
  struct Case {
    int who;  // -1 root, else child
    uiaIid iid;
    int32_t hr;
  } cases[] = {
      {-1, uiaIid::kFragmentRoot, hres::kOk}, {-1, uiaIid::kInvoke, hres::kNoInterface},
      {0, uiaIid::kFragmentRoot, hres::kNoInterface}, {0, uiaIid::kInvoke, hres::kOk},
      {1, uiaIid::kInvoke, hres::kNoInterface}, {1, uiaIid::kUnknown, hres::kOk},
      {1, uiaIid::kOther, hres::kNoInterface},
  };
  for (const Case& c : cases) {
    void* self = c.who < 0 ? r.root : kids[size_t(c.who)];
    EXPECT_EQ(uiaQueryInterface(self, c.iid, &out), c.hr) << c.who << " " << int(c.iid);
    // A refused query leaves out null, so only a reference really taken is given back.
    if (out) uiaRelease(out);
  }
  // One object per key: every interface of it counts on one reference.
  void* again = nullptr;
  ASSERT_EQ(uiaNavigate(r.root, 3, &again), hres::kOk);
  EXPECT_EQ(again, kids[0]);
  // Children holds one reference and the walk above took a second, so this one is the third.
  EXPECT_EQ(uiaAddRef(again), 3u);
  EXPECT_EQ(uiaRelease(again), 2u);
  EXPECT_EQ(uiaRelease(again), 1u);
  EXPECT_EQ(uiaAddRef(&out), 0u);
  EXPECT_EQ(uiaRelease(&out), 0u);
}

TEST(UiaTree, GenerationAndStructureEvents) {
  auto a = Button("a", {0, 0, 10, 10});
  Rig r({a, Button("b", {0, 20, 10, 10})});
  ASSERT_NE(r.Ask(), nullptr);
  ASSERT_EQ(r.w->uiaCurrent()->gen, 1u);
  // Makes new areas with equal contents on each call. The signature compares values and not
  // pointers, so swapping them in must keep the generation.
  auto same = [] { return std::vector<AreaPtr>{Button("a", {0, 0, 10, 10}), Button("b", {0, 20, 10, 10})}; };
  r.w->SetContent(same(), 1000);
  EXPECT_EQ(r.w->uiaCurrent()->gen, 1u);
  EXPECT_EQ(r.sys->Count("structure 2"), 0);

  auto moved = same();
  // Moving one area by a single unit is enough to change the signature.
  moved[1]->rect.Y = 21;
  r.w->SetContent(moved, 1000);
  EXPECT_EQ(r.w->uiaCurrent()->gen, 2u);
  EXPECT_EQ(r.sys->Count("structure 2"), 1);

  // Nobody listening: the books move on, nothing is raised.
  r.sys->listening = false;
  // This is the layout of generation 1 again, but a snapshot is compared only with the one before
  // it, so the count goes on to 3.
  r.w->SetContent(same(), 1000);
  EXPECT_EQ(r.w->uiaCurrent()->gen, 3u);
  EXPECT_EQ(r.sys->Count("structure 2"), 1);
}

TEST(UiaTree, FocusMovesRaiseOneEventForTheNewElement) {
  auto a = Button("a"), b = Button("b");
  Rig r({a, Text("t"), b});
  ASSERT_NE(r.Ask(), nullptr);
  r.w->FocusArea(b);
  // The repeated call leaves the focus key as it is, so it must not raise a second event.
  r.w->FocusArea(b);
  ASSERT_EQ(r.sys->Count("event 20005"), 1);
  EXPECT_EQ(r.sys->raised_ids, std::vector<std::string>{"b:b#0"});
  auto kids = r.Children();
  EXPECT_EQ(Rig::Flag(kids[2], 30008), 1);
  EXPECT_EQ(Rig::Flag(kids[0], 30008), 0);
  // The window's focus has not moved; another foreground window alone turns the flag off.
  r.sys->foreground = 0;
  EXPECT_EQ(Rig::Flag(kids[2], 30008), 0);
  void* focus = nullptr;
  ASSERT_EQ(uiaGetFocus(r.root, &focus), hres::kOk);
  EXPECT_EQ(r.Keep(focus), kids[2]);
}

TEST(UiaTree, ScrollingMovesOnlyScrolledElements) {
  auto header = Button("header", {0, 0, 400, 40});
  header->Pinned = true;
  Rig r({header, Button("low", {10, 320, 100, 30})});
  ASSERT_NE(r.Ask(), nullptr);
  auto kids = r.Children();
  ScreenRect rect;
  ASSERT_EQ(uiaBoundingRect(kids[1], &rect), hres::kOk);
  // Left is 100 + 10 * 1.5 = 115 and top is 200 + 320 * 1.5 = 680. Row 320 lies past the client
  // height of 300, so the element counts as off screen.
  EXPECT_EQ(rect, (ScreenRect{115, 680, 150, 45}));
  EXPECT_EQ(Rig::Flag(kids[1], 30022), 1);
  r.w->ScrollTo(100);
  // Scrolling stores a new snapshot, as the rectangle below shows, but is not part of the
  // signature.
  EXPECT_EQ(r.w->uiaCurrent()->gen, 1u);
  ASSERT_EQ(uiaBoundingRect(kids[1], &rect), hres::kOk);
  // The top is now 200 + (320 - 100) * 1.5 = 530, while the pinned header keeps its place at 200.
  EXPECT_EQ(rect, (ScreenRect{115, 530, 150, 45}));
  EXPECT_EQ(Rig::Flag(kids[1], 30022), 0);
  ASSERT_EQ(uiaBoundingRect(kids[0], &rect), hres::kOk);
  EXPECT_EQ(rect, (ScreenRect{100, 200, 600, 60}));
  EXPECT_EQ(Rig::Flag(kids[0], 30022), 0);
  ASSERT_EQ(uiaBoundingRect(r.root, &rect), hres::kOk);
  EXPECT_EQ(rect, (ScreenRect{100, 200, 600, 450}));
}

// The hit test takes the point the client asks about, not where the mouse is.
TEST(UiaTree, FromPointUsesTheGivenPoint) {
  auto header = Button("header", {0, 0, 400, 40});
  header->Pinned = true;
  // After scrolling by 60 the header covers rows 0 to 39, under covers -60 to 59 and card 60 to
  // 109. Where header and under overlap the pinned one wins. Screen y 259.9 maps to row 39 and 260
  // to row 40, the first one below the header.
  Rig r({Button("under", {0, 0, 400, 120}), header, Button("card", {0, 120, 200, 50})});
  r.w->ScrollTo(60);
  ASSERT_NE(r.Ask(), nullptr);
  struct Case {
    double x, y;  // screen px; the client origin is (100, 200), scale 1.5
    std::string id;
  } cases[] = {
      {101, 201, "b:header#0"},
      {101, 259.9, "b:header#0"},
      {101, 260, "b:under#0"},
      {101, 290, "b:card#0"},
      {100 + 1.5 * 199, 200 + 1.5 * 109, "b:card#0"},
      {100 + 1.5 * 200, 200 + 1.5 * 109, "root"},
      {99, 201, "b:header#0"},  // -0.67 truncates toward zero, into column 0
      {50, 201, "root"},
      {1e300, 201, "root"},
      {std::nan(""), 201, "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    void* hit = nullptr;
    ASSERT_EQ(uiaFromPoint(r.root, c.x, c.y, &hit), hres::kOk);
    ASSERT_NE(hit, nullptr);
    r.Keep(hit);
    // The root answers with key 0, which no element has.
    uint32_t key = 0;
    ASSERT_EQ(uiaRuntimeID(hit, &key), hres::kOk);
    std::string id = key == 0 ? "root" : Rig::Text(hit, 30011);
    EXPECT_EQ(id, c.id);
  }
}

TEST(UiaTree, PressesAndFocusRunQueuedOnTheWindowThread) {
  int pressed_old = 0, pressed_new = 0;
  auto go = Button("go", {0, 800, 50, 20});
  go->Click = [&] { ++pressed_old; };
  auto off = Button("off");
  off->Disabled = true;
  Rig r({go, off, Text("t")});
  ASSERT_NE(r.Ask(), nullptr);
  auto kids = r.Children();
  EXPECT_EQ(uiaInvoke(kids[0]), hres::kOk);
  // uiaInvoke has already answered kOk, but the handler must not run on the calling thread.
  EXPECT_EQ(pressed_old, 0);
  PumpAll(*r.s);
  EXPECT_EQ(pressed_old, 1);
  // A disabled button can be pressed in principle and answers kNotEnabled; a text and the root
  // have nothing to press and answer kNotAvailable.
  EXPECT_EQ(uiaInvoke(kids[1]), hres::kNotEnabled);
  EXPECT_EQ(uiaInvoke(kids[2]), hres::kNotAvailable);
  EXPECT_EQ(uiaInvoke(r.root), hres::kNotAvailable);
  EXPECT_EQ(uiaSetFocus(kids[1]), hres::kNotEnabled);
  EXPECT_EQ(uiaSetFocus(r.root), hres::kOk);

  // Automation focus moves the keyboard focus and scrolls the area into view.
  EXPECT_EQ(uiaSetFocus(kids[0]), hres::kOk);
  PumpAll(*r.s);
  EXPECT_TRUE(r.w->IsFocused(go));
  // The area's bottom at 820, less the client height of 300, plus 64, is 584.
  EXPECT_EQ(r.w->scrollY(), 800 + 20 - 300 + 64);

  // A press queued before the area was replaced by one of the same name and key finds
  // neither: it was bound to the old area.
  EXPECT_EQ(uiaInvoke(kids[0]), hres::kOk);
  // This test still holds go, so the weak pointer of the queued press locks. The press is dropped
  // because go is no longer among the window's areas.
  auto twin = Button("go", {0, 800, 50, 20});
  twin->Click = [&] { ++pressed_new; };
  r.w->SetContent({twin, off}, 1000);
  PumpAll(*r.s);
  EXPECT_EQ(pressed_old, 1);
  EXPECT_EQ(pressed_new, 0);
  // The client's object works again on the new area under the same key.
  EXPECT_EQ(uiaInvoke(kids[0]), hres::kOk);
  PumpAll(*r.s);
  EXPECT_EQ(pressed_new, 1);
}

TEST(UiaTree, HeldElementOutlivesItsArea) {
  Rig r({Button("a"), Button("b")});
  ASSERT_NE(r.Ask(), nullptr);
  auto kids = r.Children();
  r.w->SetContent({Button("a")}, 1000);
  uiaValue v;
  // The object itself is still counted and in the table; only its key is missing from the current
  // snapshot.
  EXPECT_EQ(uiaPropertyValue(kids[1], 30005, &v), hres::kNotAvailable);
  ScreenRect rect;
  EXPECT_EQ(uiaBoundingRect(kids[1], &rect), hres::kNotAvailable);
  // The new b gets the id b:b#0 again and with it the same key, so the held object answers once
  // more.
  r.w->SetContent({Button("a"), Button("b")}, 1000);
  EXPECT_EQ(Rig::Text(kids[1], 30005), "b");
}

// Objects a client still holds when the window goes answer that their element is gone; the
// window itself is never reached again.
TEST(UiaTree, ObjectsOutliveTheirWindow) {
  int pressed = 0;
  auto go = Button("go");
  go->Click = [&] { ++pressed; };
  auto r = std::make_unique<Rig>(std::vector<AreaPtr>{go, Button("b")});
  ASSERT_NE(r->Ask(), nullptr);
  std::vector<void*> kids = r->Children();
  // The references pass to kids, so the Rig's destructor does not release them and the objects
  // stay alive past the window.
  r->held.clear();
  void* root = r->root;
  // One reference is the window's and one is the client's; after the destroy message only the
  // client's is left.
  ASSERT_EQ(uiaAddRef(root), 2u);
  auto sys = r->sys;
  ASSERT_EQ(uiaInvoke(kids[0]), hres::kOk);  // queued, never run
  int64_t res = 0;
  r->w->HandleMessage(msg::kDestroy, 0, 0, &res);
  EXPECT_EQ(sys->Count("gone"), 1);
  r.reset();  // the window and its platform are freed

  uiaValue v;
  ScreenRect rect;
  void* out = nullptr;
  EXPECT_EQ(uiaPropertyValue(kids[0], 30005, &v), hres::kNotAvailable);
  EXPECT_EQ(uiaInvoke(kids[0]), hres::kNotAvailable);
  EXPECT_EQ(uiaSetFocus(kids[1]), hres::kNotAvailable);
  EXPECT_EQ(uiaBoundingRect(kids[1], &rect), hres::kNotAvailable);
  EXPECT_EQ(uiaNavigate(kids[1], 0, &out), hres::kNotAvailable);
  // The empty snapshot left by uiaDestroy gives the root no children, which is no error, while an
  // element fails because its key is not found.
  EXPECT_EQ(uiaNavigate(root, 3, &out), hres::kOk);
  EXPECT_EQ(out, nullptr);
  // Nothing lies under the point and the window has given up its root, so there is no fallback
  // either.
  EXPECT_EQ(uiaFromPoint(root, 101, 201, &out), hres::kOk);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(pressed, 0);
  size_t before = uiaIfaceCount();
  for (void* k : kids) EXPECT_EQ(uiaRelease(k), 0u);
  EXPECT_EQ(uiaRelease(root), 0u);
  // Two elements and the root go, with four interfaces each.
  EXPECT_EQ(uiaIfaceCount(), before - 12);
  EXPECT_EQ(uiaAddRef(root), 0u);
}

TEST(UiaTree, InterfaceTableIsCapped) {
  std::vector<AreaPtr> many;
  // One name for all, so the ids differ only in the number, up to b:k#4199. The table has room for
  // 4096 objects, the root included.
  for (int i = 0; i < 4200; ++i) many.push_back(Button("k"));
  Rig r(many);
  ASSERT_NE(r.Ask(), nullptr);
  // Walking the children makes one object per element until the table is full.
  std::vector<void*> kids;
  void* p = nullptr;
  ASSERT_EQ(uiaNavigate(r.root, 3, &p), hres::kOk);
  while (p) {
    kids.push_back(p);
    void* next = nullptr;
    ASSERT_EQ(uiaNavigate(p, 1, &next), hres::kOk);
    p = next;
  }
  // Bounds and not an exact count, because the table is shared by the whole process.
  EXPECT_LT(kids.size(), 4200u);
  EXPECT_LE(uiaIfaceCount(), kUiaMaxIfaces);
  EXPECT_GT(uiaIfaceCount() + 4, kUiaMaxIfaces);
  // A released object makes room for the next one.
  uiaRelease(kids.back());
  kids.pop_back();
  void* next = nullptr;
  // Makes the released object anew from its key in the four entries just freed.
  ASSERT_EQ(uiaNavigate(kids.back(), 1, &next), hres::kOk);
  ASSERT_NE(next, nullptr);
  kids.push_back(next);
  // The self pointer is passed by value, so next can also take the result. The table is full
  // again, and the walk stops.
  ASSERT_EQ(uiaNavigate(next, 1, &next), hres::kOk);
  EXPECT_EQ(next, nullptr);
  for (void* k : kids) uiaRelease(k);
}

// Automation threads read snapshots while the window thread republishes them.
TEST(UiaTree, ReadersSeeWholeSnapshotsWhileTheWindowRepublishes) {
  auto build = [](int round) {
    std::vector<AreaPtr> v;
    // Name and Y change with the round, which gives new ids and signatures. X and width stay, so
    // the first button is 10 * 1.5 = 15 pixels wide in each snapshot.
    for (int i = 0; i < 8; ++i) v.push_back(Button("n" + std::to_string(round), {i * 10, round % 50, 10, 10}));
    return v;
  };
  Rig r(build(0));
  ASSERT_NE(r.Ask(), nullptr);
  void* root = r.root;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        void* first = nullptr;
        // Each snapshot has eight elements, so a root without a first child counts as an error.
        if (uiaNavigate(root, 3, &first) != hres::kOk || !first) {
          ++bad;
          continue;
        }
        // Every sibling of one walk may come from a later snapshot; each answer is whole.
        uiaValue v;
        // A failed call is allowed here, since the element may have left the snapshot after the
        // walk found it.
        int32_t hr = uiaPropertyValue(first, 30011, &v);
        if (hr == hres::kOk && (v.kind != uiaValue::kText || v.text.rfind("b:n", 0) != 0)) ++bad;
        ScreenRect rect;
        hr = uiaBoundingRect(first, &rect);
        if (hr == hres::kOk && rect.width != 15) ++bad;
        void* hit = nullptr;
        // The buttons start at row round % 50, so the point in row 0 hits one or falls back to the
        // root; null is wrong in both cases.
        if (uiaFromPoint(root, 101, 201, &hit) != hres::kOk || !hit) ++bad;
        else uiaRelease(hit);
        uiaRelease(first);
        ++reads;
      }
    });
  }
  // Republishes at least 399 times, and goes on until the readers have finished 100 passes between
  // them, so threads that start late still overlap with the writer.
  for (int round = 1; round < 400 || reads < 100; ++round) r.w->SetContent(build(round), 1000);
  stop = true;
  // The readers use the Rig's root, so they have to end before it is destroyed.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace uia_test
