/*
 * Tests the sound from its parts up to the decision to play it. The synthesis is compared with a
 * committed WAV file, whose hash is checked as well. The toast chain runs against fake objects
 * that count references, strings and initialisations, with one step failing per row. The play
 * decisions run in World, which replaces the clock, the window and the system with plain fields
 * and counts the calls that connectChime makes.
 */
#include "cmd/numir-app/motion/chime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace numir::app {
namespace chime_test {

// The committed image (cmd/numir-app/testdata/connect_sound.wav), checked against an
// independent synthesis by testdata/connect_sound_check.py.
constexpr std::string_view kSoundSHA256 = "9c75cd803fa89eff3669db25f93837f0cc844f746672e9b4e15a8bfa2549fd22";

// A file that cannot be opened gives an empty vector, which the size check in the caller reports.
std::vector<uint8_t> committedImage() {
  std::ifstream f(std::string(NUMIR_SOURCE_DIR) + "/cmd/numir-app/testdata/connect_sound.wav", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// i counts samples behind the 44-byte header with the channels interleaved: even is left, odd is
// right. The cast makes the bytes FF FF a -1.
int16_t sampleAt(const std::vector<uint8_t>& b, size_t i) {
  return static_cast<int16_t>(b[44 + 2 * i] | (b[45 + 2 * i] << 8));
}

TEST(ConnectSound, Envelope) {
  EXPECT_EQ(soundEnv(-0.001, 0.004, 0.12), 0);
  EXPECT_DOUBLE_EQ(soundEnv(0, 0.004, 0.12), 0);
  EXPECT_NEAR(soundEnv(0.002, 0.004, 0.12), 0.5, 1e-12);
  EXPECT_NEAR(soundEnv(0.004, 0.004, 0.12), 1, 1e-12);
  EXPECT_NEAR(soundEnv(0.124, 0.004, 0.12), std::exp(-1), 1e-12);
  // No attack: full at once after 0.1 ms.
  EXPECT_NEAR(soundEnv(0.0001, 0, 0.12), std::exp(-0.0001 / 0.12), 1e-12);
}

TEST(ConnectSound, TheGeneratorIsUniformAndRepeatable) {
  // Both start from the same default seed, so b must repeat a exactly. The sequence is fixed, so
  // the mean below can't vary between runs.
  soundRNG a, b;
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    double u = a.next();
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    sum += u;
    EXPECT_EQ(u, b.next());
  }
  EXPECT_NEAR(sum / 10000, 0.5, 0.02);
}

TEST(ConnectSound, TheWavHeader) {
  // 26400 frames of 4 bytes are 105600, and 44 bytes of header make 105644.
  std::vector<uint8_t> w = wavFile(std::vector<uint8_t>(105600, 0));
  ASSERT_EQ(w.size(), kSoundBytes);
  // Little-endian fields: A4 9C 01 00 is 105636, the size after the first 8 bytes; 80 BB 00 00 is
  // 48000 frames per second; 00 EE 02 00 is 192000 bytes per second; 80 9C 01 00 is 105600.
  const uint8_t want[44] = {'R', 'I', 'F', 'F', 0xA4, 0x9C, 0x01, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                            16,  0,   0,   0,   1,    0,    2,    0,    0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0x00,
                            4,   0,   16,  0,   'd',  'a',  't',  'a',  0x80, 0x9C, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(w.data(), want, 44), 0);
}

TEST(ConnectSound, TheImageByteForByte) {
  const std::vector<uint8_t>& img = connectSoundImage();
  EXPECT_TRUE(connectSoundReady());
  // Built once: the same bytes at the same place.
  EXPECT_EQ(&connectSoundImage(), &img);
  ASSERT_EQ(img.size(), kSoundBytes);
  std::vector<uint8_t> ref = committedImage();
  ASSERT_EQ(ref.size(), kSoundBytes);
  // The reference is checked on its own first, so a changed file shows up apart from a changed
  // synthesis.
  EXPECT_EQ(base::HexEncode(base::Sha256(base::ByteView(ref.data(), ref.size()))), kSoundSHA256);
  EXPECT_EQ(std::memcmp(img.data(), ref.data(), 44), 0);
#ifdef _WIN32
  // Another maths library: every sample within one step.
  int worst = 0;
  for (size_t i = 0; i < (kSoundBytes - 44) / 2; ++i) worst = std::max(worst, std::abs(sampleAt(img, i) - sampleAt(ref, i)));
  EXPECT_LE(worst, 1);
#else
  // Here even a change in the last bit of one sample fails, so reordered arithmetic in the
  // synthesis can show up as well as a changed constant.
  EXPECT_TRUE(img == ref);
#endif
  // -18 dBFS peak, and the fade ends at the last frame.
  int peak = 0;
  for (size_t i = 0; i < (kSoundBytes - 44) / 2; ++i) peak = std::max(peak, std::abs(int(sampleAt(img, i))));
  // 10^-0.9 * 32767 is about 4125; one step of tolerance covers the rounding.
  EXPECT_NEAR(peak, std::round(std::pow(10.0, -0.9) * 32767), 1);
  // Index 52799 is the right sample of the last frame.
  EXPECT_LE(std::abs(sampleAt(img, 2 * kSoundFrames - 1)), 1);
}

// Fake objects of the toast chain: a table of functions first, as the real ones have.
namespace fake {
struct Obj;
struct Chain {
  // Steps 2 to 6 are the string, the factory, the manager, its second interface and the mode. A
  // failing initialisation is given by init_result instead.
  int fail_at = 0;  // the step that fails; 0 = none
  int32_t mode = 0;
  // All fake objects share one reference count, so it returns to 0 only when each object handed
  // out has been released.
  int refs = 0, inits = 0, uninits = 0, strings = 0;
  int32_t init_result = 0;
  std::u16string name;
  bool iid_statics = false, iid_user2 = false;
};
struct Obj {
  // Has to stay the first member, because comMethod and comQuery read the object's first word as
  // the table pointer.
  void** vtbl;
  Chain* c;
  int kind;  // 0 statics, 1 user manager, 2 its second interface
};
uint32_t rel(void* self);
int32_t method6(void* self, void* out);
int32_t qi(void* self, const comGuid* iid, void** out) {
  Obj* o = static_cast<Obj*>(self);
  // Noted before the failure check and not enforced, so a wrong identifier shows up in the test's
  // own expectation. comGuid is 16 bytes without padding, which lets memcmp compare it.
  o->c->iid_user2 = std::memcmp(iid, &kToastManagerForUser2, sizeof *iid) == 0;
  if (o->c->fail_at == 5) return -1;
  static void* tbl[8];
  tbl[2] = reinterpret_cast<void*>(&rel);
  tbl[6] = reinterpret_cast<void*>(&method6);
  static Obj user2;
  // The object is static and refilled on each query, so it points to the current row's Chain. This
  // works because the rows run one after another.
  user2 = {tbl, o->c, 2};
  *out = &user2;
  ++o->c->refs;
  return 0;
}
uint32_t rel(void* self) { return --static_cast<Obj*>(self)->c->refs; }
// Serves two objects through the same slot: for the statics it writes an object pointer, for the
// second interface the 32-bit mode.
int32_t method6(void* self, void* out) {
  Obj* o = static_cast<Obj*>(self);
  if (o->kind == 0) {
    if (o->c->fail_at == 4) return -1;
    static void* tbl[8];
    static Obj user;
    user = {tbl, o->c, 1};
    tbl[0] = reinterpret_cast<void*>(&qi);
    tbl[2] = reinterpret_cast<void*>(&rel);
    tbl[6] = reinterpret_cast<void*>(&method6);
    ++o->c->refs;
    *static_cast<void**>(out) = &user;
    return 0;
  }
  if (o->c->fail_at == 6) return -1;
  *static_cast<int32_t*>(out) = o->c->mode;
  return 0;
}
// The table of the statics object. Only slots 0, 2 and 6 are filled; a call through another slot
// would jump to null.
void* table[8] = {reinterpret_cast<void*>(&qi), nullptr, reinterpret_cast<void*>(&rel), nullptr, nullptr, nullptr,
                  reinterpret_cast<void*>(&method6), nullptr};
}  // namespace fake

TEST(ToastMode, EveryStepThatWorkedIsUndone) {
  struct row {
    const char* name;
    int fail_at;
    int32_t init_result;
    int want;
    int uninits;
  };
  // In the second row the thread already has another apartment mode: the mode is still read, but
  // nothing is uninitialised. In the third the initialisation itself fails, so there is nothing to
  // undo either. The later rows fail after a good start and must uninitialise exactly once.
  const row rows[] = {
      {"all well", 0, 0, 3, 1},
      {"another apartment", 0, static_cast<int32_t>(0x80010106u), 3, 0},
      {"no runtime", 0, static_cast<int32_t>(0x80004005u), -1, 0},
      {"no string", 2, 0, -1, 1},
      {"no factory", 3, 0, -1, 1},
      {"no manager", 4, 0, -1, 1},
      {"no second interface", 5, 0, -1, 1},
      {"no mode", 6, 0, -1, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake::Chain c;
    c.fail_at = r.fail_at;
    c.init_result = r.init_result;
    c.mode = 3;
    fake::Obj statics{fake::table, &c, 0};
    toastAPI api;
    api.roInitialize = [&](int type) {
      EXPECT_EQ(type, 1);
      ++c.inits;
      return c.init_result;
    };
    api.roUninitialize = [&] { ++c.uninits; };
    api.createString = [&](const std::u16string& s, void** h) -> int32_t {
      c.name = s;
      if (c.fail_at == 2) return -1;
      ++c.strings;
      *h = &c;
      return 0;
    };
    api.deleteString = [&](void* h) {
      EXPECT_EQ(h, &c);
      --c.strings;
    };
    api.getActivationFactory = [&](void* h, const comGuid& iid, void** out) -> int32_t {
      c.iid_statics = std::memcmp(&iid, &kToastManagerStatics, sizeof iid) == 0;
      if (c.fail_at == 3) return -1;
      ++c.refs;
      *out = &statics;
      return 0;
    };
    EXPECT_EQ(toastModeWith(api), r.want);
    // Both counts must be 0 in every row, whether the chain reached its end or broke off halfway.
    EXPECT_EQ(c.refs, 0);
    EXPECT_EQ(c.strings, 0);
    EXPECT_EQ(c.uninits, r.uninits);
    if (r.fail_at == 0 && r.want >= 0) {
      EXPECT_EQ(c.name.size(), 49u);
      EXPECT_TRUE(c.iid_statics);
      EXPECT_TRUE(c.iid_user2);
    }
  }
  // With empty functions the answer is -1 before the first call; calling an empty std::function
  // would throw.
  EXPECT_EQ(toastModeWith(toastAPI{}), -1);
}

// The lambdas in host() hold this, so a World must stay where it was built. They read the fields
// at call time, so a test can change a field after construction. refreshLayout is left empty,
// which also runs toggleSound without that hook.
struct World {
  base::ManualClock clock;
  bool moving = false, window = true, shown = true, off_at_start = false;
  int state = 5, mode = 0;
  int plays = 0, prepares = 0, saves = 0;
  scenePtr scene;
  // Declared after the clock it refers to, as members are initialised in this order.
  connectChime chime{clock, host()};

  soundHost host() {
    soundHost h;
    h.scene = [this] { return scene; };
    h.moving = [this] { return moving; };
    h.window = [this] { return window; };
    h.shown = [this] { return shown; };
    h.soundOffAtStart = [this] { return off_at_start; };
    h.notificationState = [this] { return state; };
    h.notificationMode = [this] { return mode; };
    h.prepare = [this] { ++prepares; };
    h.play = [this] { ++plays; };
    h.savePrefs = [this] { ++saves; };
    return h;
  }
  // Shows a new scene and reports it as an arrival. A negative f0 leaves hasF0 alone, which gives
  // a scene without a draw-on delay.
  void arrive(bKind kind, double f0 = -1) {
    scene = std::make_shared<sceneSpec>();
    scene->kind = kind;
    if (f0 >= 0) {
      scene->hasF0 = true;
      scene->f0 = f0;
    }
    chime.arrivalSound();
  }
};

TEST(ConnectChime, PlaysOnlyForTheUsersConnectionWhenNotificationsAllow) {
  struct row {
    const char* name;
    bool user;
    double after;
    int state, mode;
    bool off, shown;
    bool plays;
  };
  // The mode column holds the toast mode plus one: 0 is unknown and passes, 1 is unrestricted, 2
  // is the first that refuses. Each refusing row departs from a playing case in one respect, so a
  // failure points to one condition.
  const row rows[] = {
      {"arrives after 90 s", true, 90, 5, 0, false, true, true},
      {"arrives after 91 s", true, 91, 5, 0, false, true, false},
      {"not the user's", false, 5, 5, 0, false, true, false},
      {"mode unrestricted", true, 5, 5, 1, false, true, true},
      {"mode restricted", true, 5, 5, 2, false, true, false},
      {"presentation", true, 5, 4, 0, false, true, false},
      {"state failed", true, 5, 0, 0, false, true, false},
      {"sound off", true, 5, 5, 0, true, true, false},
      {"minimised", true, 5, 5, 0, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    w.off_at_start = r.off;
    w.state = r.state;
    w.mode = r.mode;
    w.shown = r.shown;
    w.arrive(kKindConnecting);
    if (r.user) w.chime.userStartedConnect();
    EXPECT_EQ(w.prepares, r.user && !r.off ? 1 : 0);
    // Seconds to nanoseconds: 90 becomes 90,000,000,000.
    w.clock.Advance(base::Duration(static_cast<int64_t>(r.after * 1e9)));
    w.arrive(kKindConnected);
    EXPECT_EQ(w.plays, r.plays ? 1 : 0);
    // Holds in the refused rows too, since the arrival uses up the start before it decides.
    EXPECT_FALSE(w.chime.userConnectAt());
  }
}

TEST(ConnectChime, ArmedForItsMomentInTheFrames) {
  struct row {
    double f0;
    std::vector<double> phases;
    int plays;
  };
  // The delay for f0 = 0.5 is 0.2 + 0.175 + 0.12 = 0.495; less the lead of 0.115 that leaves 0.38.
  const double at = 0.2 + 0.35 * 0.5 + 0.12 - 0.115;
  // In the first row the ticks at 0.1 and 0.37 come too early and leave the moment armed, and the
  // one at 0.38 plays. A first tick at 0.53 is just in time, one at 0.54 is not.
  const row rows[] = {
      {0.5, {0.1, at - 0.01, at}, 1},
      {0.5, {at + 0.15}, 1},
      {0.5, {at + 0.16}, 0},  // a first frame later than that drops it
      {-1, {0}, 1},           // no draw-on delay: the first frame
  };
  for (const row& r : rows) {
    World w;
    w.moving = true;
    w.chime.userStartedConnect();
    w.arrive(kKindConnected, r.f0);
    ASSERT_TRUE(w.chime.armed());
    EXPECT_NEAR(w.chime.soundAt(), r.f0 < 0 ? 0 : at, 1e-12);
    for (double p : r.phases) w.chime.soundTick(p);
    EXPECT_EQ(w.plays, r.plays) << r.phases.back();
    // Disarmed in the dropped row as well, so a late moment can't play on a later tick.
    EXPECT_FALSE(w.chime.armed());
  }
  // The animation stops before the moment: played when the window is shown.
  for (bool shown : {true, false}) {
    World w;
    w.moving = true;
    w.chime.userStartedConnect();
    w.arrive(kKindConnected, 0.5);
    // Hidden only after arming, so it is soundStopped that has to look at the window again.
    w.shown = shown;
    w.chime.soundStopped();
    EXPECT_EQ(w.plays, shown ? 1 : 0);
    // The stop has used up the moment, so this tick adds no second playback.
    w.chime.soundTick(1);
    EXPECT_EQ(w.plays, shown ? 1 : 0);
  }
}

TEST(ConnectChime, AnEndedAttemptForgetsTheUser) {
  for (bKind end : {kKindOff, kKindHeld, kKindNoService}) {
    World w;
    // The connecting scene comes first so that the end is a change of kind.
    w.arrive(kKindConnecting);
    w.chime.userStartedConnect();
    w.arrive(end);
    EXPECT_FALSE(w.chime.userConnectAt()) << end;
    // A connection without a new start stays silent, although the earlier attempt was the user's.
    w.arrive(kKindConnected);
    EXPECT_EQ(w.plays, 0);
  }
  // The same kind again (a held scene for another door) keeps a start made during it.
  World w;
  w.arrive(kKindHeld);
  w.chime.userStartedConnect();
  // The previous scene was held too, so the kind does not change and the start is kept.
  w.arrive(kKindHeld);
  EXPECT_TRUE(w.chime.userConnectAt());
  w.arrive(kKindConnected);
  EXPECT_EQ(w.plays, 1);
}

TEST(ConnectChime, TheSwitchDuringAnAttempt) {
  World w;
  w.chime.userStartedConnect();
  EXPECT_EQ(w.prepares, 1);
  w.chime.toggleSound();
  EXPECT_TRUE(w.chime.soundOff());
  EXPECT_EQ(w.saves, 1);
  // Switching on prepares again because the start is still pending; the switch to off before it
  // left the count at 1.
  w.chime.toggleSound();
  EXPECT_FALSE(w.chime.soundOff());
  EXPECT_EQ(w.prepares, 2);  // prepared at the switch
  w.arrive(kKindConnected);
  EXPECT_EQ(w.plays, 1);

  // The switch counts as it stands at the arrival: this attempt began with the sound on and still
  // ends in silence.
  World off;
  off.chime.userStartedConnect();
  off.chime.toggleSound();
  off.arrive(kKindConnected);
  EXPECT_EQ(off.plays, 0);
}

}  // namespace chime_test
}  // namespace numir::app
