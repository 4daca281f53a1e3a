// The one component that talks to the filtering platform's management interface: a session,
// our provider and two sublayers, a rule set installed as filters in one transaction, the
// listing and removal of our filters, and read-only surveys of the platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/windowswfp/reconcile.h"
#include "internal/windowswfp/rules.h"
#include "internal/windowswfp/wfp_abi.h"

namespace numir::windowswfp {

// One failed platform call.
struct WfpError {
  std::string Call;
  uint32_t Code = 0;
};
// "windowswfp: <call> failed: <meaning> (0x%08x)"; the meaning comes from the fixed table, or
// from the system's message text for other codes.
base::Error wfpError(std::string call, uint32_t code);
// The same failure: equal codes, and the wanted call empty or equal.
bool IsWfpError(const base::Error& err, uint32_t code, std::string_view call = "");
// The table's text for a code; empty when it has none.
std::string wfpCodeText(uint32_t code);
// The system's message text for a code outside the table (the Windows build asks the system;
// elsewhere there is none).
std::string platformMessage(uint32_t code);

struct Applied {
  ApplyResult Result;
  base::Error Err;
};

struct Removed {
  int64_t Count = 0;
  base::Error Err;
};

// What the guard drives.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Applied Apply(const Set& set) = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<std::vector<Installed>> List() = 0;
  virtual Removed RemoveAll() = 0;
  virtual std::string SessionKind() = 0;
};

struct LayerInfoRead {
  GUID Key;
  std::string Name;
  uint16_t ID = 0;
  std::vector<GUID> Fields;
};

struct SubLayerSurvey {
  GUID Key;
  std::string Name;
  GUID Provider;
  uint16_t Weight = 0;
};

struct ProviderSurvey {
  GUID Key;
  std::string Name;
  bool Persistent = false;
  std::string Service;
};

// One line per layer: key, id, name and field keys, so that one run on a real machine shows
// which documented keys it knows.
std::string LayersText(const std::vector<LayerInfoRead>& layers);

inline constexpr uint16_t kSubLayerWeight = 0xFFFF;
inline constexpr uint16_t kBootSubLayerWeight = 0xFFFE;

struct EngineOptions {
  base::Clock* clock = nullptr;  // the system clock when absent
  // Warnings a caller should see (another sublayer at or above ours).
  std::function<void(const std::string&)> log;
};

// The fwpuclnt table of this machine: loaded by full path from the system directory on first
// use; an error where the library or one of its functions is missing.
base::Result<const abi::FwpApi*> PlatformApi();

class WinEngine final : public Engine {
 public:
  static base::Result<std::unique_ptr<WinEngine>> Open(const abi::FwpApi* api, bool dynamic,
                                                       bool readOnly, const std::string& name,
                                                       EngineOptions opts = {});
  ~WinEngine() override;

  Applied Apply(const Set& set) override;
  base::Status Close() override;
  base::Result<std::vector<Installed>> List() override;
  Removed RemoveAll() override;
  std::string SessionKind() override;

  base::Result<std::vector<Installed>> AllFilters();
  base::Result<std::vector<LayerInfoRead>> Layers();
  base::Result<std::vector<SubLayerSurvey>> SubLayers();
  base::Result<std::vector<ProviderSurvey>> Providers();
  base::Result<std::vector<uint8_t>> AppIDForFile(const std::string& path);

  bool dynamic() const { return dynamic_; }
  bool readOnly() const { return readOnly_; }

 private:
  WinEngine(const abi::FwpApi* api, void* h, bool dynamic, bool readOnly, EngineOptions opts)
      : api_(api), h_(h), dynamic_(dynamic), readOnly_(readOnly), opts_(std::move(opts)) {}

  base::Status open_check() const;
  base::Status withTransaction(const std::function<base::Status()>& body);
  // In an apply a sublayer that must be recreated may take our filters with it, since the
  // same transaction adds them back; at Open it is left alone while it holds any.
  base::Status ensureObjectsLocked(bool in_apply);
  base::Status addProvider();
  base::Status checkProviderPersistence();
  base::Status addSubLayer(const GUID& key, const std::string& name, uint16_t weight,
                           bool in_apply);
  base::Status addFilter(const Rule& r, bool persistent);
  base::Status deleteFilter(uint64_t id);
  base::Result<std::vector<Installed>> listLocked();
  base::Result<std::vector<Installed>> enumFilters();
  void surveyForeignSubLayers();
  base::Clock& clock() const;

  const abi::FwpApi* api_;
  void* h_;
  const bool dynamic_;
  const bool readOnly_;
  std::atomic<bool> closed_{false};
  EngineOptions opts_;
};

}  // namespace numir::windowswfp
