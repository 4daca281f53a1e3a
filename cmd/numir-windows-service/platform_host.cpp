#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "cmd/numir-windows-service/nftapply_host.h"
#include "cmd/numir-windows-service/platform.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowswfp/engine.h"
#include "internal/windowswfp/fakefwp/dump.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/nftmirror.h"

namespace numir::service {

namespace {
int interrupt_pipe[2] = {-1, -1};
void onSignal(int) {
  char c = 1;
  ssize_t n = ::write(interrupt_pipe[1], &c, 1);  // async-signal-safe; a full pipe already says it
  (void)n;
}
}  // namespace

std::function<void()> installInterrupt(std::function<void()> cancel) {
  if (::pipe(interrupt_pipe) != 0) return [] {};
  auto watcher = std::make_shared<std::jthread>([cancel = std::move(cancel), rd = interrupt_pipe[0]] {
    char c;
    while (::read(rd, &c, 1) == 1) {
      if (c == 1) cancel();
      if (c == 0) return;
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return [watcher] {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    char c = 0;
    ssize_t n = ::write(interrupt_pipe[1], &c, 1);  // ends the watcher
    (void)n;
    watcher->join();
    ::close(interrupt_pipe[0]);
    ::close(interrupt_pipe[1]);
    interrupt_pipe[0] = interrupt_pipe[1] = -1;
  };
}

base::Status imageIsSafeOnSystem(std::string_view path) {
  std::string p(path);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Fail(base::Errorf("checking %s: %w", p, base::OSError(errno)));
    bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (st.st_uid != 0 || ((st.st_mode & 022) && !sticky_dir) || (sticky_dir && p == path)) {
      return base::Fail(base::Errorf(
          "%s may be changed by an account that is not an administrator; install the service from a folder only "
          "administrators can write (Program Files)",
          p));
    }
    std::string parent = base::Dir(p);
    if (parent == p) return base::Ok();
    p = parent;
  }
}

namespace {

// A laboratory's enforcement of the stand-in: every committed set becomes an nftables table in
// this process's network namespace before the commit returns. The script stays at the path.
windowswfp::fakefwp::Platform::CommitHook mirrorIntoNft(std::string script_path) {
  windowswfp::fakefwp::NftNames names;
  names.ifname = [](uint64_t luid) {
    char buf[IF_NAMESIZE + 1] = {};
    auto index = static_cast<unsigned>((luid >> 24) & 0xffffffu);
    return std::string(index != 0 && ::if_indextoname(index, buf) ? buf : "");
  };
  // The application id of this program is this process's account.
  std::vector<uint8_t> own;
  char self[4096];
  if (ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1); n > 0) {
    self[n] = 0;
    if (auto eng = windowswfp::WinEngine::Open(windowswfp::fakefwp::Platform::Api(), true, true, "lab mirror"); eng) {
      if (auto id = (*eng)->AppIDForFile(self); id) own = *id;
      (void)(*eng)->Close();
    }
  }
  names.uid = [own, uid = static_cast<uint32_t>(::getuid())](const std::vector<uint8_t>& app) -> std::optional<uint32_t> {
    if (!own.empty() && app == own) return uid;
    return std::nullopt;
  };
  // Commits come one at a time (the platform holds its hook lock across each); one that changed
  // nothing (a repair that converged) costs no nftables batch.
  auto last = std::make_shared<std::string>();
  auto nft = std::make_shared<NftApplier>();
  // The stand-in forgets its persistent filters with the process, and Windows keeps them
  // across a crash or a reboot: the table a previous life left stays in force until this
  // life commits filters of its own.
  auto took_over = std::make_shared<bool>(false);
  return [names, script_path, last, nft, took_over](const std::vector<windowswfp::fakefwp::FakeFilter>& fs,
                                                    const std::vector<windowswfp::fakefwp::FakeSubLayer>& ss) {
    if (!*took_over && fs.empty()) return;
    *took_over = true;
    std::string text = windowswfp::fakefwp::NftMirror(fs, ss, names);
    if (text == *last) return;
    std::string why;
    if (!nft->Apply(text, script_path, &why)) {
      std::fprintf(stderr, "the nftables mirror of the filters could not be applied (%s): %s\n", script_path.c_str(),
                   why.c_str());
      last->clear();
      return;
    }
    *last = std::move(text);
  };
}

// A leak rig's record of what was in force when: every committed set goes whole into the
// directory as "<wall-clock ns>.set", so that packets captured at a time are judged by the set
// of that time.
windowswfp::fakefwp::Platform::CommitHook dumpInto(std::string dir) {
  return [dir](const std::vector<windowswfp::fakefwp::FakeFilter>& fs,
               const std::vector<windowswfp::fakefwp::FakeSubLayer>& ss) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::string name = base::Sprintf("%s/%d%09d.set", dir, static_cast<int64_t>(ts.tv_sec),
                                           static_cast<int64_t>(ts.tv_nsec));
    if (!base::WriteFile(name + ".new", windowswfp::fakefwp::DumpCommitted(fs, ss), 0600) ||
        ::rename((name + ".new").c_str(), name.c_str()) != 0) {
      std::fprintf(stderr, "the filters could not be written to %s\n", name.c_str());
    }
  };
}

}  // namespace

base::Result<const windowswfp::abi::FwpApi*> filteringPlatform() {
  // Made on first use, for the life of the process.
  static windowswfp::fakefwp::Platform* platform = [] {
    auto* p = new windowswfp::fakefwp::Platform;
    std::vector<windowswfp::fakefwp::Platform::CommitHook> hooks;
    if (auto path = base::LookupEnv("NUMIR_LAB_NFT"); path && !path->empty()) hooks.push_back(mirrorIntoNft(*path));
    if (auto dir = base::LookupEnv("NUMIR_LEAK_DUMP"); dir && !dir->empty()) hooks.push_back(dumpInto(*dir));
    if (!hooks.empty()) {
      p->OnCommit([hooks](const std::vector<windowswfp::fakefwp::FakeFilter>& fs,
                          const std::vector<windowswfp::fakefwp::FakeSubLayer>& ss) {
        for (const auto& h : hooks) h(fs, ss);
      });
    }
    return p;
  }();
  (void)platform;
  return windowswfp::fakefwp::Platform::Api();
}

// The kernel's release, as far as it is numbers and points.
std::string osBuildString() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string r = u.release;
  size_t n = r.find_first_not_of("0123456789.");
  return n == std::string::npos ? r : r.substr(0, n);
}

base::Result<std::string> hostName() {
  struct utsname u {};
  if (::uname(&u) != 0) return base::Fail(base::Error::FromOS("uname", errno));
  return std::string(u.nodename);
}

}  // namespace numir::service
