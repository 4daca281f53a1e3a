// The connect sound: a 0.55 s chime synthesised into a WAV image once per process, and the
// decisions when a user-started connection's arrival plays it (timed with the comets, only
// within 90 s of the user's start, with the sound on and notifications accepted). The toast
// notification mode is read over a chain of calls whose table of functions is given, so that
// a failure at each step can be tried here. Window thread, except the build and mode tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-app/motion/scene.h"
#include "internal/base/hook.h"
#include "internal/base/time.h"

namespace numir::app {

inline constexpr int kSoundRate = 48000;
inline constexpr int kSoundFrames = 26400;
inline constexpr size_t kSoundBytes = 105644;

// xorshift64* with the sound's seed.
struct soundRNG {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  double next();
  double gauss();
};

double soundEnv(double t, double attack, double decay);
// The two channels before leveling.
std::pair<std::vector<double>, std::vector<double>> connectSoundChannels();
// The 16-bit interleaved frames.
std::vector<uint8_t> connectSound();
std::vector<uint8_t> wavFile(const std::vector<uint8_t>& pcm);

// The image, built once and never freed; a second caller waits for a running build.
const std::vector<uint8_t>& connectSoundImage();
bool connectSoundReady();

// The toast mode chain. Objects are pointers to a table of functions; slot 0 queries an
// interface, slot 2 releases, slot 6 is the first method after the six of IInspectable.
struct comGuid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
using comQueryFn = int32_t (*)(void* self, const comGuid* iid, void** out);
using comReleaseFn = uint32_t (*)(void* self);
using comOutFn = int32_t (*)(void* self, void* out);
int32_t comMethod(void* obj, int slot, void* out);
int32_t comQuery(void* obj, const comGuid& iid, void** out);
void comRelease(void* obj);

struct toastAPI {
  std::function<int32_t(int type)> roInitialize;
  std::function<void()> roUninitialize;
  std::function<int32_t(const std::u16string& s, void** hstring)> createString;
  std::function<void(void* hstring)> deleteString;
  std::function<int32_t(void* hstring, const comGuid& iid, void** factory)> getActivationFactory;
};
inline constexpr comGuid kToastManagerStatics = {
    0xD6F5F569, 0xD40D, 0x407C, {0x89, 0x89, 0x88, 0xCA, 0xB4, 0x2C, 0xFD, 0x14}};
inline constexpr comGuid kToastManagerForUser2 = {
    0x3EFCB176, 0x6CC1, 0x56DC, {0x97, 0x3B, 0x25, 0x1F, 0x7A, 0xAC, 0xB1, 0xC5}};
inline constexpr char16_t kToastManagerClass[] = u"Windows.UI.Notifications.ToastNotificationManager";
// The mode, or -1 when any step fails; every step that succeeded is undone.
int toastModeWith(const toastAPI& api);

// What the sound asks of the system; the defaults are a system without sound.
class soundSystem {
 public:
  virtual ~soundSystem() = default;
  // The user notification state; 5 when it cannot be asked, 0 when the question fails.
  virtual int notificationState() { return 5; }
  // The toast notification mode, -1 when it cannot be read.
  virtual int toastNotificationMode() { return -1; }
  // Starts an asynchronous playback of the image from memory; false without a player.
  virtual bool play(const std::vector<uint8_t>& image) { return false; }
};
// The process's system: the real one on Windows; and one that plays and asks nothing. Both
// live as long as the process, since the build and mode tasks outlive their callers.
soundSystem& processSound();
soundSystem& silentSound();

// Builds the image on a task of its own while it is not ready, and reads the mode again.
void prepareConnectSound(soundSystem& sys);
// One read at a time, on a thread of its own; a failed read leaves the mode unknown.
void readNotificationMode(soundSystem& sys);
// The toast mode + 1; 0 while unknown.
int notificationMode();
// Builds the image here when needed (waiting for a running build) and plays it.
void playConnectSound(soundSystem& sys);

// What the sound decisions ask of the app and the system.
struct soundHost {
  std::function<scenePtr()> scene;
  std::function<bool()> moving;
  // The window exists, and it is visible and not minimised.
  std::function<bool()> window, shown;
  std::function<bool()> soundOffAtStart;
  std::function<int()> notificationState;
  // The toast mode + 1; 0 while unknown.
  std::function<int()> notificationMode;
  std::function<void()> prepare, play;
  std::function<void()> savePrefs, refreshLayout;
};

class connectChime {
 public:
  connectChime(base::Clock& clock, soundHost host) : clock_(clock), h_(std::move(host)) {}

  void userStartedConnect();
  void toggleSound();
  void arrivalSound();
  void soundTick(double phase);
  void soundStopped();

  bool soundOff();
  bool armed() const { return armed_; }
  double soundAt() const { return at_; }
  std::optional<base::MonoTime> userConnectAt() const { return user_at_; }

 private:
  void play() {
    if (h_.play) h_.play();
  }

  base::Clock& clock_;
  soundHost h_;
  std::optional<base::MonoTime> user_at_;
  bool off_ = false, known_ = false, armed_ = false;
  double at_ = 0;
  // The kind of the scene the previous animation showed.
  std::optional<bKind> last_kind_;
};

}  // namespace numir::app
