#include "cmd/numir-windows-service/nftapply_host.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/base/ascii.h"
#include "internal/base/os.h"

extern char** environ;

namespace numir::service {

// The library's entry points, looked up at run time: the program needs no nftables headers to
// build, and a machine without the library still mirrors through nft.
struct NftApplier::Lib {
  void* handle = nullptr;
  void* ctx = nullptr;
  void* (*ctx_new)(uint32_t) = nullptr;
  void (*ctx_free)(void*) = nullptr;
  int (*buffer_output)(void*) = nullptr;
  int (*buffer_error)(void*) = nullptr;
  const char* (*error_buffer)(void*) = nullptr;
  int (*run)(void*, const char*) = nullptr;

  ~Lib() {
    if (ctx) ctx_free(ctx);
    if (handle) ::dlclose(handle);
  }
};

namespace {

template <typename F>
bool lookup(void* h, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(h, name));
  return out != nullptr;
}

bool runNft(const std::string& path, std::string* why) {
  const char* argv[] = {"nft", "-f", path.c_str(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, "nft", nullptr, nullptr, const_cast<char**>(argv), environ); rc != 0) {
    *why = std::string("nft could not be started: ") + std::strerror(rc);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *why = std::string("waiting for nft: ") + std::strerror(errno);
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *why = "nft refused the script";
  return false;
}

}  // namespace

NftApplier::NftApplier(bool in_process) {
  if (!in_process) return;
  void* h = ::dlopen("libnftables.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!h) return;
  auto lib = std::make_unique<Lib>();
  lib->handle = h;
  if (!lookup(h, "nft_ctx_new", lib->ctx_new) || !lookup(h, "nft_ctx_free", lib->ctx_free) ||
      !lookup(h, "nft_ctx_buffer_output", lib->buffer_output) ||
      !lookup(h, "nft_ctx_buffer_error", lib->buffer_error) ||
      !lookup(h, "nft_ctx_get_error_buffer", lib->error_buffer) || !lookup(h, "nft_run_cmd_from_buffer", lib->run)) {
    return;
  }
  lib->ctx = lib->ctx_new(0);
  if (!lib->ctx) return;
  // Its answers and complaints stay in the context instead of the console.
  lib->buffer_output(lib->ctx);
  lib->buffer_error(lib->ctx);
  lib_ = std::move(lib);
}

NftApplier::~NftApplier() = default;

bool NftApplier::InProcess() const { return lib_ != nullptr; }

bool NftApplier::Apply(const std::string& script, const std::string& path, std::string* why) {
  std::string tmp = path + ".new";
  if (!base::WriteFile(tmp, script, 0600) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *why = "the script could not be written to " + path;
    return false;
  }
  if (!lib_) return runNft(path, why);
  if (lib_->run(lib_->ctx, script.c_str()) == 0) return true;
  const char* err = lib_->error_buffer(lib_->ctx);
  std::string text(base::TrimRight(err ? err : "", "\n "));
  *why = "nftables refused the script" + (text.empty() ? std::string() : ": " + text.substr(0, 300));
  return false;
}

}  // namespace numir::service
