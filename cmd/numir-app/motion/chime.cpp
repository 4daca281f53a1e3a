/*
 * Sums a sweep, a chime, a click and a reverb as doubles, levels them to 16-bit stereo and puts a
 * WAV header in front; the result is kept for the process behind a once flag. A separate
 * background read stores the toast mode in an atomic. connectChime ties these to the connection: a
 * user's start stores a time and asks for the preparation, and the arrival uses that time up and
 * either plays at once or arms a moment. An armed moment ends in soundTick, in soundStopped or
 * with the next arrival.
 */
#include "cmd/numir-app/motion/chime.h"

#include "cmd/numir-app/motion/calm_app.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "internal/base/sync.h"

namespace numir::app {

namespace {

constexpr double kSoundTwoPi = 2 * std::numbers::pi;
constexpr double kUserWindow = 90;
// The chime starts this far into the sound.
constexpr double kChimeLead = 0.115;
// A tick may come this many seconds after the armed moment and still play.
constexpr double kLateDrop = 0.15;

// Writes the lowest byte first on any host, so 48000 in four bytes becomes 80 BB 00 00. n must not
// exceed 4, since a shift by 32 is undefined.
void putLE(std::vector<uint8_t>& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putTag(std::vector<uint8_t>& b, const char* s) { b.insert(b.end(), s, s + 4); }

std::once_flag g_sound_once;
std::vector<uint8_t>* g_sound = nullptr;
std::atomic<int32_t> g_sound_ready{0};
// The mode is stored plus one so that 0 can mean unknown; the second value is 1 while a read is
// running.
std::atomic<int32_t> g_note_mode{0}, g_mode_reading{0};

}  // namespace

// The state must never be 0, because the shifts would keep it there. The top 53 bits of the
// product fill a double's mantissa, so the result is in [0, 1).
double soundRNG::next() {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1p-53;
}

// Box-Muller, two draws per value. The floor on u1 keeps log away from 0, where it would be
// infinite.
double soundRNG::gauss() {
  double u1 = std::max(next(), 1e-12);
  double u2 = next();
  return std::sqrt(-2 * std::log(u1)) * std::cos(kSoundTwoPi * u2);
}

double soundEnv(double t, double a, double d) {
  if (t < 0) return 0;
  return std::min(t / std::max(a, 1e-4), 1.0) * std::exp(-std::max(t - a, 0.0) / d);
}

std::pair<std::vector<double>, std::vector<double>> connectSoundChannels() {
  std::vector<double> L(kSoundFrames, 0), R(kSoundFrames, 0);
  // One generator serves the click and both reverbs, so an added, removed or reordered draw
  // changes the samples that follow and breaks the byte comparison with the committed image.
  soundRNG rng;
  // The sweep, 740 Hz up to 988 Hz.
  double phase = 0;
  for (int i = 0;; ++i) {
    double t = static_cast<double>(i) / kSoundRate;
    if (!(t < 0.095)) break;
    double f = 740 * std::pow(1.335135135135135, t / 0.095);
    // The phase is summed step by step because the frequency changes with each sample; sin(2 pi f
    // t) with a moving f would sweep too far.
    phase += kSoundTwoPi * f / kSoundRate;
    double A = 0.16 * std::min(t / 0.012, 1.0);
    if (t >= 0.085) A *= std::exp(-(t - 0.085) / 0.004);
    double v = A * std::sin(phase);
    L[i] += v;
    R[i] += v;
  }
  // The chime, the right channel 0.8 Hz higher, and a low tone.
  const std::pair<double, double> partials[] = {{987.77, 0.34}, {1479.98, 0.21}, {1975.53, 0.05}};
  // Frame 4080 is 0.085 s, so tau and the envelope start at 0 while the sweep is fading out.
  for (int i = 4080; i < kSoundFrames; ++i) {
    double tau = static_cast<double>(i) / kSoundRate - 0.085;
    double e = soundEnv(tau, 0.004, 0.12);
    for (auto [f, level] : partials) {
      L[i] += std::sin(kSoundTwoPi * f * tau) * e * level;
      R[i] += std::sin(kSoundTwoPi * (f + 0.8) * tau) * e * level;
    }
    // The factor is already in radians per second, about 123.47 Hz.
    double low = std::sin(775.7848898774636 * tau) * soundEnv(tau, 0.003, 0.07) * 0.22;
    L[i] += low;
    R[i] += low;
  }
  // The click: filtered noise over 144 samples.
  double p = rng.gauss();
  const double k = std::exp(-std::numbers::pi / 6);
  double y = 0;
  for (int j = 0; j < 144; ++j) {
    double g = rng.gauss();
    // The difference of neighbouring noise values removes the lows and the one-pole filter softens
    // the highs. p is drawn before the loop so that the first difference has a predecessor.
    y = (1 - k) * (g - p) + k * y;
    double v = (1 - j / 144.0) * y * 0.07;
    L[4080 + j] += v;
    R[4080 + j] += v;
    p = g;
  }
  // The reverb, left then right, over the same generator.
  for (std::vector<double>* ch : {&L, &R}) {
    std::vector<double>& x = *ch;
    double w[600];
    int d[600];
    double S = 0;
    for (int n = 0; n < 600; ++n) {
      d[n] = 16 * (n + 1);
      w[n] = rng.gauss() * std::exp(-d[n] / 1920.0);
      S += std::abs(w[n]);
    }
    // The absolute weights now add up to 6, which bounds the wet signal whatever the draws were. S
    // is complete only after the first loop, hence the second one.
    for (int n = 0; n < 600; ++n) w[n] = 6 * w[n] / S;
    // A separate buffer, because the sum below reads earlier dry samples; writing into x would
    // feed the reverb back into itself.
    std::vector<double> out(kSoundFrames);
    const double c = std::exp(-5 * std::numbers::pi / 24);
    double z = 0;
    for (int i = 0; i < kSoundFrames; ++i) {
      double wet = 0;
      // The delays grow by 16 frames, so the loop can stop at the first one that would reach
      // before frame 0.
      for (int n = 0; n < 600 && d[n] <= i; ++n) wet += w[n] * x[i - d[n]];
      z = c * z + (1 - c) * wet;
      out[i] = 0.14 * z + 0.86 * x[i];
    }
    x = std::move(out);
  }
  return {std::move(L), std::move(R)};
}

std::vector<uint8_t> connectSound() {
  auto [L, R] = connectSoundChannels();
  double P = 0;
  // One peak over both channels, so leveling keeps their balance.
  for (int i = 0; i < kSoundFrames; ++i) P = std::max({P, std::abs(L[i]), std::abs(R[i])});
  std::vector<uint8_t> pcm;
  if (!(P > 0)) return pcm;
  const double G = std::pow(10.0, -0.9) / P;
  pcm.reserve(kSoundFrames * 4);
  for (int k = 0; k < kSoundFrames; ++k) {
    // The last 719 frames fade linearly: 719/720 of the gain at the first of them, 1/720 at the
    // last.
    double g = kSoundFrames - k <= 719 ? G * (kSoundFrames - k) / 720 : G;
    for (double v : {L[k], R[k]}) {
      auto s = static_cast<int16_t>(std::round(std::clamp(v * g, -1.0, 1.0) * 32767));
      putLE(pcm, static_cast<uint16_t>(s), 2);
    }
  }
  return pcm;
}

std::vector<uint8_t> wavFile(const std::vector<uint8_t>& pcm) {
  std::vector<uint8_t> b;
  b.reserve(44 + pcm.size());
  auto n = static_cast<uint32_t>(pcm.size());
  putTag(b, "RIFF");
  // The size leaves out the first 8 bytes: 36 of header plus the samples, 105636 for 105600. The
  // fields below fix 16-bit stereo at kSoundRate, which pcm has to match.
  putLE(b, n + 36, 4);
  putTag(b, "WAVE");
  putTag(b, "fmt ");
  putLE(b, 16, 4);
  putLE(b, 1, 2);
  putLE(b, 2, 2);
  putLE(b, kSoundRate, 4);
  putLE(b, kSoundRate * 4, 4);
  putLE(b, 4, 2);
  putLE(b, 16, 2);
  putTag(b, "data");
  putLE(b, n, 4);
  b.insert(b.end(), pcm.begin(), pcm.end());
  return b;
}

const std::vector<uint8_t>& connectSoundImage() {
  std::call_once(g_sound_once, [] {
    std::vector<uint8_t> pcm = connectSound();
    // Never freed: an asynchronous playback may still read it at exit.
    g_sound = new std::vector<uint8_t>(pcm.empty() ? std::vector<uint8_t>{} : wavFile(pcm));
    // Set after the pointer and with release order, so a thread that sees 1 also sees the finished
    // image. An empty image counts as ready too and is not built again.
    g_sound_ready.store(1, std::memory_order_release);
  });
  return *g_sound;
}

bool connectSoundReady() { return g_sound_ready.load(std::memory_order_acquire) == 1; }

soundSystem& silentSound() {
  static soundSystem* sys = new soundSystem();
  return *sys;
}

void prepareConnectSound(soundSystem& sys) {
  // The process's group, not detached threads: winpthreads can start a detached thread
  // without its function (base::ProcessTasks), which would leave the mode unread for good.
  if (!connectSoundReady()) base::ProcessTasks().Go([](const base::Context&) { (void)connectSoundImage(); });
  readNotificationMode(sys);
}

void readNotificationMode(soundSystem& sys) {
  int32_t idle = 0;
  // A call during a running read returns without queuing another.
  if (!g_mode_reading.compare_exchange_strong(idle, 1)) return;
  base::ProcessTasks().Go([&sys](const base::Context&) {
    struct done {
      // Runs on every way out of the task; a flag left at 1 would block all later reads.
      ~done() { g_mode_reading.store(0); }
    } on_exit;
    // A failed read gives -1 + 1 = 0, so it also replaces a mode known before.
    g_note_mode.store(sys.toastNotificationMode() + 1);
  });
}

int notificationMode() { return g_note_mode.load(); }

void playConnectSound(soundSystem& sys) {
  const std::vector<uint8_t>& img = connectSoundImage();
  if (img.empty()) return;
  (void)sys.play(img);  // no player: no sound
}

int32_t comMethod(void* obj, int slot, void* out) {
  // The first word of the object points to its table. Neither obj nor the slot is checked, so
  // callers test the pointer first.
  auto fn = reinterpret_cast<comOutFn>((*static_cast<void***>(obj))[slot]);
  return fn(obj, out);
}

int32_t comQuery(void* obj, const comGuid& iid, void** out) {
  auto fn = reinterpret_cast<comQueryFn>((*static_cast<void***>(obj))[0]);
  return fn(obj, &iid, out);
}

void comRelease(void* obj) {
  if (!obj) return;
  auto fn = reinterpret_cast<comReleaseFn>((*static_cast<void***>(obj))[2]);
  fn(obj);
}

int toastModeWith(const toastAPI& api) {
  if (!api.roInitialize || !api.roUninitialize || !api.createString || !api.deleteString ||
      !api.getActivationFactory) {
    return -1;
  }
  int32_t hr = api.roInitialize(1);
  // Any non-negative result counts as an initialisation and has to be balanced. 0x80010106 means
  // the thread already runs in another apartment mode: the calls still work, but there is nothing
  // to undo.
  bool uninit = hr >= 0;
  if (hr < 0 && static_cast<uint32_t>(hr) != 0x80010106u) return -1;
  int mode = -1;
  void* hs = nullptr;
  if (api.createString(kToastManagerClass, &hs) >= 0) {
    void* statics = nullptr;
    if (api.getActivationFactory(hs, kToastManagerStatics, &statics) >= 0 && statics) {
      void* user = nullptr;
      if (comMethod(statics, 6, &user) >= 0 && user) {
        void* user2 = nullptr;
        if (comQuery(user, kToastManagerForUser2, &user2) >= 0 && user2) {
          int32_t m = 0;
          if (comMethod(user2, 6, &m) >= 0) mode = m;
          comRelease(user2);
        }
        comRelease(user);
      }
      comRelease(statics);
    }
    api.deleteString(hs);
  }
  if (uninit) api.roUninitialize();
  return mode;
}

bool connectChime::soundOff() {
  if (!known_) {
    off_ = base::Ask(h_.soundOffAtStart);
    known_ = true;
  }
  return off_;
}

void connectChime::userStartedConnect() {
  user_at_ = clock_.Monotonic();
  if (!soundOff() && h_.prepare) h_.prepare();
}

void connectChime::toggleSound() {
  // Going through soundOff() loads the start value first; otherwise a later first question would
  // overwrite the switch.
  off_ = !soundOff();
  if (!off_ && user_at_ && h_.prepare) h_.prepare();
  if (h_.savePrefs) h_.savePrefs();
  if (h_.refreshLayout) h_.refreshLayout();
}

void connectChime::arrivalSound() {
  armed_ = false;
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (!s) return;
  std::optional<bKind> prev = last_kind_;
  // Recorded before the returns below, so the next arrival compares with this scene whatever is
  // decided here.
  last_kind_ = s->kind;
  // Only a change into one of these kinds ends the attempt; a start made during a held scene
  // survives another held scene.
  if ((s->kind == kKindOff || s->kind == kKindHeld || s->kind == kKindNoService) && prev != s->kind) {
    user_at_.reset();
  }
  if (s->kind != kKindConnected || !user_at_) return;
  double elapsed = (clock_.Monotonic() - *user_at_).Seconds();
  // Used up before the checks, so a refused sound can't come back with a later connected scene.
  user_at_.reset();
  bool off = soundOff();
  int state = h_.notificationState ? h_.notificationState() : 5;
  int m = h_.notificationMode ? h_.notificationMode() : 0;
  // Modes 0 (unknown) and 1 pass, 2 and above refuse; exactly 90 s still passes.
  if ((m >= 1 && m != 1) || elapsed > kUserWindow || off || state != 5) return;
  if (base::Ask(h_.moving)) {
    armed_ = true;
    at_ = std::max(0.0, drawOnDelay(*s) - kChimeLead);
    return;
  }
  // Without a window the sound plays; with one it must be shown.
  if (base::Ask(h_.window) && !base::Ask(h_.shown)) return;
  play();
}

void connectChime::soundTick(double phase) {
  // Written as a negation so that a NaN phase also leaves the moment armed.
  if (!armed_ || !(phase >= at_)) return;
  armed_ = false;
  if (phase <= at_ + kLateDrop) play();
}

void connectChime::soundStopped() {
  if (!armed_) return;
  armed_ = false;
  // The frames ended before the moment came, so the sound plays now instead of being lost.
  if (base::Ask(h_.shown)) play();
}

}  // namespace numir::app
