// The service manager and the registry as this system lacks them: a model in the process that
// keeps what was registered, answers queries and refuses what the manager refuses. No
// process is ever started here, so the dispatcher answers as for a program run from a console.
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/os.h"
#include "internal/windowsscm/scm.h"

namespace numir::windowsscm {

namespace {

// One mutex guards all of it. Handles map to names rather than to pointers, so deleting a service
// leaves no handle pointing at freed memory.
struct Model {
  std::mutex mu;
  struct Service {
    Spec spec;
    Status status{.state = State::kStopped};
    // Keyed by level, so a later change of the same level replaces the earlier one whole.
    std::map<uint32_t, ConfigChange> config;
  };
  std::map<std::string, Service> services;
  std::map<Handle, std::string> open;  // service handles
  // One counter serves every kind of handle. It starts above 0 because scmHandle and EventLog read
  // 0 as no handle.
  Handle next = 100;
  std::map<std::string, std::map<std::string, std::pair<uint32_t, std::string>>> registry;
  std::map<Handle, std::string> keys;
};

Model& M() {
  static Model m;
  return m;
}

// The codes are the manager's own numbers, since scm.cpp compares them to choose its errors.
// Access rights are ignored, so a call that passes here may still be refused on Windows.
Platform makeHost() {
  Platform p;
  p.open_manager = [](uint32_t, Handle* h) {
    std::lock_guard lock(M().mu);
    *h = M().next++;
    return 0u;
  };
  p.create_service = [](Handle, const Spec& spec, Handle* h) -> uint32_t {
    std::lock_guard lock(M().mu);
    // Install turns 1073 into ErrAlreadyInstalled.
    if (M().services.contains(spec.name)) return 1073;
    M().services[spec.name].spec = spec;
    *h = M().next++;
    M().open[*h] = spec.name;
    return 0;
  };
  p.open_service = [](Handle, const std::string& name, uint32_t, Handle* h) -> uint32_t {
    std::lock_guard lock(M().mu);
    // Callers get 1060 back as ErrNotInstalled.
    if (!M().services.contains(name)) return 1060;
    *h = M().next++;
    M().open[*h] = name;
    return 0;
  };
  p.close_service_handle = [](Handle h) {
    std::lock_guard lock(M().mu);
    // Manager handles were never entered in this map, so closing one erases nothing.
    M().open.erase(h);
  };
  p.change_config2 = [](Handle h, const ConfigChange& c) -> uint32_t {
    std::lock_guard lock(M().mu);
    auto it = M().open.find(h);
    // 6 is the system's code for an invalid handle: one never issued for a service, or already
    // closed.
    if (it == M().open.end()) return 6;
    M().services[it->second].config[c.level] = c;
    return 0;
  };
  p.delete_service = [](Handle h) -> uint32_t {
    std::lock_guard lock(M().mu);
    auto it = M().open.find(h);
    if (it == M().open.end()) return 6;
    // Takes effect at once, even with handles open, so the name can be created again straight
    // away.
    M().services.erase(it->second);
    return 0;
  };
  p.start_service = [](Handle h, const std::vector<std::string>&) -> uint32_t {
    std::lock_guard lock(M().mu);
    auto it = M().open.find(h);
    if (it == M().open.end()) return 6;
    auto& st = M().services[it->second].status;
    if (st.state == State::kRunning) return 1056;
    // Nothing can run here: the model's service starts and ends at once.
    return 1053;
  };
  p.control_service = [](Handle h, uint32_t) -> uint32_t {
    std::lock_guard lock(M().mu);
    auto it = M().open.find(h);
    if (it == M().open.end()) return 6;
    auto& st = M().services[it->second].status;
    // controlAndWait takes 1062 as success, so stopping a service that is already stopped returns
    // without a wait.
    if (st.state == State::kStopped) return 1062;
    st.state = State::kStopped;
    return 0;
  };
  p.query_status = [](Handle h, Status* out) -> uint32_t {
    std::lock_guard lock(M().mu);
    auto it = M().open.find(h);
    if (it == M().open.end()) return 6;
    *out = M().services[it->second].status;
    return 0;
  };
  p.sleep = [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); };
  p.now = [] { return base::SystemClock().Monotonic(); };
  p.executable = []() -> base::Result<std::string> {
    std::error_code ec;
    // On Linux this link names the running program. The overload with an error code does not
    // throw, so a failure comes back as a Result.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail(base::OSError(ec.value()));
    return path.string();
  };
  p.register_event_source = [](const std::u16string&, Handle* h) {
    std::lock_guard lock(M().mu);
    *h = M().next++;
    return 0u;
  };
  // Events are accepted and dropped, so nothing about a source needs undoing here.
  p.deregister_event_source = [](Handle) {};
  p.report_event = [](Handle, uint16_t, uint32_t, const std::u16string&) { return 0u; };
  p.reg_create_key = [](const std::string& subkey, Handle* key) {
    std::lock_guard lock(M().mu);
    // The bare lookup is what creates the key. If it exists already, its values stay.
    M().registry[subkey];
    *key = M().next++;
    M().keys[*key] = subkey;
    return 0u;
  };
  p.reg_set_value = [](Handle key, const std::string& name, uint32_t type, const std::string& bytes) -> uint32_t {
    std::lock_guard lock(M().mu);
    auto it = M().keys.find(key);
    if (it == M().keys.end()) return 6;
    M().registry[it->second][name] = {type, bytes};
    return 0;
  };
  p.reg_close_key = [](Handle key) {
    std::lock_guard lock(M().mu);
    // Only the handle goes; the key and its values stay in the registry map.
    M().keys.erase(key);
  };
  p.reg_delete_key = [](const std::string& subkey) -> uint32_t {
    std::lock_guard lock(M().mu);
    // erase returns how many keys it removed, 0 or 1. None gives 2, which UnregisterEventSource
    // accepts as done.
    return M().registry.erase(subkey) ? 0 : 2;
  };
  // The service-main function is never called. Run gets 1063 and returns ErrNotUnderSCM, as from a
  // console.
  p.start_dispatcher = [](const std::u16string&, std::function<void(std::vector<std::u16string>)>) {
    return 1063u;
  };
  p.register_handler = [](const std::u16string&, std::function<uint32_t(uint32_t, uint32_t, uintptr_t)>,
                          Handle*) { return 1063u; };
  p.set_status = [](Handle, const ServiceStatus&) { return 6u; };
  return p;
}

}  // namespace

// Built on first use. The model is a separate static, so what was registered survives a test
// replacing the platform and restoring it.
Platform& SystemPlatform() {
  static Platform p = makeHost();
  return p;
}

}  // namespace numir::windowsscm
