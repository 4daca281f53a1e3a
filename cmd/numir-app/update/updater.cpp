/*
 * Takes an update from the manifest request to the installer launch as a state machine held in
 * phase_. A check compares the running build with the manifest's and sets "none", "available" or
 * "must"; a start then passes through "downloading" and "verifying" to "launched", or ends in
 * "failed". mu_ guards the changing state and is released before a task or a done callback runs,
 * since either may lock it again. programUpdater runs the tasks on a thread group, and hooksOf
 * wraps the calls for the app.
 */
#include "cmd/numir-app/update/updater.h"

#include <chrono>
#include <condition_variable>
#include <memory>

#include "cmd/numir-app/text/quantities.h"
#include "internal/base/ascii.h"
#include "internal/base/os.h"
#include "internal/base/sync.h"

namespace numir::app {

int64_t runningBuild(std::string_view build) {
  if (build.empty()) return 0;
  int64_t v = 0;
  for (char c : build) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v far from overflow: it reaches at most 10,000,000,009 before
    // the return. "1000000000" is accepted, "1000000001" gives 0, and with 0 check() makes no
    // request.
    if (v > 1'000'000'000) return 0;
  }
  return v;
}

std::string cutErr(std::string_view msg) {
  constexpr size_t kMax = 200;
  if (msg.size() <= kMax) return std::string(msg);
  // msg[n] is the first byte dropped, so n moves back while that byte continues a character. With
  // 199 one-byte letters and then a two-byte one, msg[200] is its second byte and n ends at 199.
  // The ellipsis comes on top of kMax.
  size_t n = kMax;
  // Windows' messages may be Russian: never split a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(msg[n]) & 0xC0) == 0x80) --n;
  return std::string(msg.substr(0, n)) + "…";
}

void cleanUpdates(const std::string& dir, std::string_view digest) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  std::string keep = base::LowerASCII(digest) + ".exe";
  for (const auto& e : *entries) {
    std::string name = base::LowerASCII(e.name);
    if (e.is_dir || name == keep || !(name.ends_with(".exe") || name.ends_with(".part"))) continue;
    (void)base::Remove(base::Join(dir, e.name));
  }
}

updaterDeps systemUpdaterDeps(std::string version, std::string channel, std::function<void*()> window) {
  updaterDeps d;
  d.fetch = [channel](const base::Context& ctx) -> base::Result<winupdate::Manifest> {
    auto c = base::WithTimeout(ctx, base::Duration(std::chrono::seconds(45)));
    auto m = winupdate::FetchManifest(c.ctx, nullptr, winupdate::manifestURLFor(channel));
    c.cancel();
    return m;
  };
  d.download = [](const base::Context& ctx, const winupdate::Manifest& m) -> base::Result<std::string> {
    auto dir = winupdate::UpdatesDir();
    if (!dir) return base::Fail(dir.error());
    cleanUpdates(*dir, m.SHA256);
    return winupdate::Download(ctx, nullptr, m.URL, *dir, m.Size);
  };
  // The context is not passed on, so its end does not stop VerifyAndLaunch; boundedCall only stops
  // waiting for it. An empty window function gives a null owner.
  d.launch = [version, window = std::move(window)](const base::Context&, const std::string& path,
                                                    const winupdate::Manifest& m) {
    // The launch holds the file until the installer holds its own image.
    return winupdate::VerifyAndLaunch(path, version, window ? window() : nullptr, m);
  };
  return d;
}

base::Status boundedCall(const base::Context& ctx, std::function<base::Status()> fn) {
  // Shared by the caller and the task: when ctx ends first the caller returns, and fn still needs
  // somewhere to store its late answer.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Status result = base::Ok();
  };
  auto state = std::make_shared<State>();
  // Not a detached thread: under winpthreads one could start without running fn, and this
  // wait would last until ctx ends (see base::ProcessTasks).
  base::ProcessTasks().Go([state, fn = std::move(fn)](const base::Context&) {
    // fn runs without the lock. Held during the call, it would keep the waiter from returning when
    // ctx ends, because a condition wait must take the mutex again first.
    base::Status st = fn();
    std::lock_guard lk(state->mu);
    state->result = std::move(st);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lk(state->mu);
  if (!base::WaitCondition(ctx, lk, state->cv, [&] { return state->done; })) return base::Fail(ctx.Err());
  return state->result;
}

updater::updater(base::Clock& clock, std::string version, std::string build, updaterDeps deps)
    : clock_(clock), version_(std::move(version)), build_(runningBuild(build)), deps_(std::move(deps)) {}

updater::snap updater::snapshot() const {
  std::lock_guard lk(mu_);
  return {phase_, last_err_, manifest_};
}

base::Time updater::lastChecked() const {
  std::lock_guard lk(mu_);
  return checked_at_;
}

bool updater::due(base::Time now) const {
  std::lock_guard lk(mu_);
  if (phase_ == "checking" || phase_ == "downloading" || phase_ == "verifying" || phase_ == "launched")
    return false;
  return checked_at_.IsZero() || now.Sub(checked_at_) >= base::Duration(std::chrono::hours(24));
}

void updater::run(std::function<void(const base::Context&)> task) {
  if (deps_.spawn)
    deps_.spawn(std::move(task));
  else
    task(base::Background());
}

void updater::check(std::function<void()> done) {
  if (winupdate::Version{version_}.Dev() || build_ < 1) {
    std::lock_guard lk(mu_);
    // Counts as a check, so due() stays false for a day; done is not called.
    checked_at_ = clock_.Now();
    phase_ = "none";
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (phase_ == "checking" || phase_ == "downloading" || phase_ == "verifying") return;
    // Set under the same lock as the test above, so of two simultaneous calls only one starts a
    // task; the other returns without calling done.
    phase_ = "checking";
  }
  run([this, done = std::move(done)](const base::Context& ctx) {
    base::Result<winupdate::Manifest> m = base::Fail(base::NewError("no manifest source"));
    if (deps_.fetch) m = deps_.fetch(ctx);
    {
      std::lock_guard lk(mu_);
      checked_at_ = clock_.Now();
      if (!m) {
        // A failed request leaves manifest_ as it was and, with checked_at_ set, is not due again
        // for 24 hours.
        phase_.clear();
        last_err_.clear();
      } else {
        manifest_ = *m;
        // The minimum is tested first because it outranks a plain update: build 20008 against
        // Build 20009 gives "must" with a minimum of 20009 and "available" with 0.
        if (build_ < manifest_.MinSupportedBuild)
          phase_ = "must";
        else if (build_ < manifest_.Build)
          phase_ = "available";
        else
          phase_ = "none";
      }
    }
    if (done) done();
  });
}

void updater::fail(const std::string& msg, const std::function<void()>& done) {
  {
    std::lock_guard lk(mu_);
    phase_ = "failed";
    last_err_ = cutErr(msg);
  }
  if (done) done();
}

void updater::start(std::function<void()> done) {
  winupdate::Manifest m;
  {
    std::lock_guard lk(mu_);
    if (phase_ != "available" && phase_ != "must" && phase_ != "failed") return;
    m = manifest_;
    phase_ = "downloading";
    last_err_.clear();
  }
  run([this, m = std::move(m), done = std::move(done)](const base::Context& task) {
    if (!deps_.download || !deps_.launch) return fail("no installer source", done);
    auto limited = base::WithTimeout(task, kUpdateLimit);
    const base::Context& ctx = limited.ctx;
    auto path = deps_.download(ctx, m);
    if (!path) {
      limited.cancel();
      return fail(path.error().message(), done);
    }
    {
      std::lock_guard lk(mu_);
      phase_ = "verifying";
    }
    if (done) done();
    auto launch = deps_.launch;
    // Everything is captured by value, ctx too, because a launch that outlasts the wait must not
    // touch this updater or the task's locals.
    auto st = boundedCall(ctx, [launch, ctx, p = *path, m] { return launch(ctx, p, m); });
    limited.cancel();
    if (!st) return fail(st.error().message(), done);
    {
      std::lock_guard lk(mu_);
      phase_ = "launched";
    }
    if (done) done();
  });
}

bool updater::notice(bool visible) {
  std::lock_guard lk(mu_);
  if (phase_ != "available" && phase_ != "must") return false;
  int64_t prev = notified_;
  // Recorded even when the window is visible, so a build first seen there gets no balloon later.
  notified_ = manifest_.Build;
  return notified_ != prev && !visible;
}

updaterDeps programUpdater::onGroup(updaterDeps deps, base::TaskGroup& group) {
  deps.spawn = [&group](std::function<void(const base::Context&)> task) { group.Go(std::move(task)); };
  return deps;
}

programUpdater::programUpdater(base::Clock& clock, std::string version, std::string build, updaterDeps deps)
    : upd_(clock, std::move(version), std::move(build), onGroup(std::move(deps), tasks_)) {}

void programUpdater::stop() {
  // Cancel first, or Wait could last as long as the update's whole time limit. upd_ is declared
  // after tasks_ and destroyed before it, so the destructor must join the tasks here, while the
  // updater they use still exists.
  tasks_.Cancel();
  tasks_.Wait();
}

// The hooks hold a reference, so u must outlive them; changed and stop stay empty.
updaterHooks hooksOf(updater& u) {
  updaterHooks h;
  h.phase = [&u] { return u.snapshot().phase; };
  h.due = [&u](base::Time now) { return u.due(now); };
  h.check = [&u](std::function<void()> done) { u.check(std::move(done)); };
  h.snapshot = [&u] { return u.snapshot(); };
  h.lastChecked = [&u] { return u.lastChecked(); };
  h.notice = [&u](bool visible) { return u.notice(visible); };
  h.start = [&u](std::function<void()> done) { u.start(std::move(done)); };
  return h;
}

updaterHooks programUpdater::hooks() {
  updaterHooks h = hooksOf(upd_);
  h.stop = [this] { stop(); };
  return h;
}

std::vector<cardSpec> updateCardRow(std::vector<cardSpec> info, bool desiredOn, cardSpec turnOff,
                                    cardSpec contact) {
  if (desiredOn) info.push_back(std::move(turnOff));
  info.push_back(std::move(contact));
  return info;
}

}  // namespace numir::app
