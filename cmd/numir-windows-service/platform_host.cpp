#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "cmd/numir-windows-service/platform.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"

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

base::Result<const windowswfp::abi::FwpApi*> filteringPlatform() {
  static windowswfp::fakefwp::Platform platform;  // made on first use, for the life of the process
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
