/*
 * Emulates the filtering platform in memory behind a table of C-style functions that act on the
 * most recently constructed Platform. Calls lock one mutex and, apart from freeing memory, pass a
 * common entry step that logs them, advances the clock and may inject a failure. Changes go
 * straight into one store; beginning a transaction keeps a copy of the old state, which commit
 * drops and abort puts back. Results are handed out as blocks that the caller must free. Classify
 * then judges a packet against the committed filters, so a test can check what an installed set
 * does.
 */
#include "internal/windowswfp/fakefwp/fakefwp.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <set>

#include "internal/base/encoding.h"
#include "internal/windowswfp/wfp_guids.h"

namespace numir::windowswfp::fakefwp {

namespace {

// All that a transaction can roll back. The counters are part of it, so an abort also returns the
// IDs and sequence numbers it used. Filters are ordered by ID, which is the order they were added
// in.
struct Store {
  std::map<uint64_t, FakeFilter> filters;
  std::map<GUID, FakeSubLayer> sublayers;
  std::map<GUID, FakeProvider> providers;
  uint64_t next_id = 70000;
  // Gives sublayers their age; Classify lets the lower number go first when weights are equal.
  uint64_t next_seq = 1;
};

// A session stays in the map after it ends, with alive false, so a late call on its handle gets
// FWP_E_SESSION_ABORTED and not the error for an unknown handle.
struct Session {
  uint64_t id = 0;
  int process = 1;
  bool dynamic = false;
  bool alive = true;
};

// The three flags together identify a row: Classify finds a packet's layer by them, while filters
// name it by key.
struct LayerRow {
  GUID key;
  const char* name;
  uint16_t id;
  bool v6;
  bool in;
  bool transport;
};

// The eight rows cover every combination of v6, in and transport. Classify uses the row it finds
// without a null check, so none may be removed. The layer enumeration walks the table by index.
const std::vector<LayerRow>& fakeLayers() {
  static const std::vector<LayerRow> t = {
      {keys::kLayerAleAuthConnectV4, "ALE Connect v4 Layer", 48, false, false, false},
      {keys::kLayerAleAuthConnectV6, "ALE Connect v6 Layer", 50, true, false, false},
      {keys::kLayerAleAuthRecvAcceptV4, "ALE Receive/Accept v4 Layer", 44, false, true, false},
      {keys::kLayerAleAuthRecvAcceptV6, "ALE Receive/Accept v6 Layer", 46, true, true, false},
      {keys::kLayerOutboundTransportV4, "Outbound Transport v4 Layer", 20, false, false, true},
      {keys::kLayerOutboundTransportV6, "Outbound Transport v6 Layer", 22, true, false, true},
      {keys::kLayerInboundTransportV4, "Inbound Transport v4 Layer", 12, false, true, true},
      {keys::kLayerInboundTransportV6, "Inbound Transport v6 Layer", 14, true, true, true},
  };
  return t;
}

// The table is static and never changes, so the pointer stays valid. Null means an unknown layer,
// which fakeFilterAdd0 reports as FWP_E_LAYER_NOT_FOUND.
const LayerRow* fakeLayer(const GUID& key) {
  for (const LayerRow& l : fakeLayers()) {
    if (l.key == key) return &l;
  }
  return nullptr;
}

// The value type each condition field takes; the address fields follow the layer's family.
std::optional<uint32_t> fakeFieldType(const GUID& field, bool v6) {
  // The same field needs a different type by layer: a remote address on a v6 layer must come as
  // address and prefix length, on a v4 layer as address and mask.
  if (field == keys::kCondIPRemoteAddress || field == keys::kCondIPLocalAddress) {
    return v6 ? abi::FWP_V6_ADDR_MASK : abi::FWP_V4_ADDR_MASK;
  }
  if (field == keys::kCondIPProtocol) return abi::FWP_UINT8;
  if (field == keys::kCondIPRemotePort || field == keys::kCondIPLocalPort) return abi::FWP_UINT16;
  if (field == keys::kCondIPLocalInterface) return abi::FWP_UINT64;
  if (field == keys::kCondFlags) return abi::FWP_UINT32;
  if (field == keys::kCondAleAppID) return abi::FWP_BYTE_BLOB_TYPE;
  return std::nullopt;
}

// A null pointer reads as an empty string, so an absent name or service needs no special case in
// the add functions.
std::string fromWide(const char16_t* p) {
  if (p == nullptr) return "";
  size_t n = 0;
  while (p[n] != 0) ++n;
  return base::UTF16ToUTF8(std::u16string_view(p, n));
}

// One block handed to the caller; FwpmFreeMemory0 gives it back.
struct Block {
  // Deques, because records point into these elements and push_back on a deque leaves existing
  // elements where they are. In a vector, growth would move the strings and leave those pointers
  // dangling.
  std::deque<std::u16string> texts;
  std::deque<GUID> guids;
  std::deque<uint64_t> u64s;
  // The record vectors are sized once before any pointer into them is taken, and must not grow
  // afterwards.
  std::vector<abi::FWPM_FILTER0> filters;
  std::vector<abi::FWPM_SUBLAYER0> sublayers;
  std::vector<abi::FWPM_PROVIDER0> providers;
  std::vector<abi::FWPM_LAYER0> layers;
  std::deque<std::vector<abi::FWPM_FIELD0>> fields;
  // The array of record pointers an enumeration page returns; its address is what the caller
  // frees.
  std::vector<void*> ptrs;
  abi::FWP_BYTE_BLOB blob{};
  std::vector<uint8_t> bytes;

  // The returned text ends in a zero, as std::u16string guarantees for data(), and lives as long
  // as the block.
  char16_t* text(const std::string& s) {
    texts.push_back(base::UTF8ToUTF16(s));
    return texts.back().data();
  }
  GUID* guid(const GUID& g) {
    guids.push_back(g);
    return &guids.back();
  }
};

// Holds copies taken when the handle was created, so later adds and deletes do not disturb a
// running enumeration. Layers need no copy, since their table is fixed.
struct EnumState {
  int kind = 0;  // 0 filters, 1 layers, 2 sublayers, 3 providers
  uint64_t session = 0;
  // Index of the next record to hand out.
  size_t pos = 0;
  std::vector<FakeFilter> filters;
  std::vector<FakeSubLayer> sublayers;
  std::vector<FakeProvider> providers;
};

// Fires once, on the nth matching call; an empty name matches any call. With nth 2 the first call
// passes, the second returns code, and the third passes again because seen has moved beyond nth.
struct FailRule {
  std::string name;
  int nth = 0;
  uint32_t code = 0;
  int seen = 0;
};

}  // namespace

struct Platform::Impl {
  mutable std::mutex mu;
  Store store;
  std::optional<Store> snapshot;  // the committed state while a transaction is open
  // 0 means no transaction. Session IDs start at 1, so 0 never belongs to a session.
  uint64_t txn_session = 0;
  std::map<uint64_t, Session> sessions;
  uint64_t next_session = 1;
  // Given to sessions as they open, and the process whose calls count towards kill_at.
  int process = 1;
  // False between Reboot and StartBFE; Classify then applies the boot-time filters in place of the
  // others.
  bool bfe = true;
  // Keyed by the very pointer the caller received, so that freeing needs nothing else.
  std::map<void*, std::unique_ptr<Block>> blocks;
  size_t bad_frees = 0;
  std::map<uint64_t, EnumState> enums;
  uint64_t next_enum = 1;
  std::vector<FailRule> fails;
  // Calls left until the current process is killed; 0 turns the countdown off.
  int kill_at = 0;
  std::vector<std::string> log;
  base::ManualClock* clock = nullptr;
  base::Duration step;
  std::mutex hook_mu;  // held across a commit and its hook, so hooks see commits in order
  Platform::CommitHook on_commit;  // guarded by mu

  // The store already contains the edits of an open transaction, so outside readers must take the
  // snapshot while there is one.
  const Store& committed() const { return snapshot ? *snapshot : store; }
  // What one session reads: its own open transaction, or the committed state.
  const Store& view(uint64_t session) const {
    // If session 1 adds a filter inside its transaction, session 1 sees it at once and session 2
    // sees it after the commit.
    return (snapshot && txn_session != session) ? *snapshot : store;
  }

  // Bookkeeping common to every call; a non-zero result is returned to the caller at once.
  uint32_t enter(const char* name, void* handle, bool needs_session = true) {
    // Logged before any check, so calls that fail appear in the log too.
    log.push_back(name);
    if (clock != nullptr) clock->Advance(step);
    Session* s = nullptr;
    if (handle != nullptr) {
      auto it = sessions.find(reinterpret_cast<uintptr_t>(handle));
      if (it != sessions.end()) s = &it->second;
    }
    // Calls without a known session, such as opening the engine, count for the current process.
    int proc = s != nullptr ? s->process : process;
    // With kill_at 3, two calls go through and the third ends all sessions of the process before
    // it has any effect of its own.
    if (kill_at > 0 && proc == process) {
      if (--kill_at == 0) {
        killProcess(proc);
        return abi::FWP_E_SESSION_ABORTED;
      }
    }
    // Injected failures come before the session check, so their code is returned even for a bad
    // handle. A rule that fires returns at once, and rules after it do not count that call.
    for (FailRule& f : fails) {
      if (!f.name.empty() && f.name != name) continue;
      if (++f.seen == f.nth) return f.code;
    }
    if (needs_session) {
      if (s == nullptr) return abi::kErrInvalidParameter;
      if (!s->alive) return abi::FWP_E_SESSION_ABORTED;
    }
    return 0;
  }

  // Without a snapshot the store is left as it is, so this may be called at any time.
  void abortTxn() {
    if (snapshot) store = std::move(*snapshot);
    snapshot.reset();
    txn_session = 0;
  }

  // Ending a session twice does nothing. The entry stays in the map, which lets callers loop over
  // sessions while calling this.
  void endSession(uint64_t id) {
    auto it = sessions.find(id);
    if (it == sessions.end() || !it->second.alive) return;
    it->second.alive = false;
    // The rollback must come before the erasing below: the snapshot may hold objects this session
    // owned earlier, and restoring it afterwards would bring them back.
    if (txn_session == id) abortTxn();
    if (!it->second.dynamic) return;
    // Owner is 0 for what a non-dynamic session adds, so those objects never match a session ID.
    std::erase_if(store.filters, [&](const auto& kv) { return kv.second.Owner == id; });
    std::erase_if(store.sublayers, [&](const auto& kv) { return kv.second.Owner == id; });
    std::erase_if(store.providers, [&](const auto& kv) { return kv.second.Owner == id; });
    // Enumerations of the session go with it.
    std::erase_if(enums, [&](const auto& kv) { return kv.second.session == id; });
  }

  void killProcess(int pid) {
    for (auto& [id, s] : sessions) {
      if (s.process == pid) endSession(id);
    }
  }

  // Outside a transaction each change is its own transaction, which the platform commits at
  // once; nothing else is needed here because no snapshot is open.
  Session& session(void* h) { return sessions.at(reinterpret_cast<uintptr_t>(h)); }

  // Takes ownership of the block, and p must point into it. Moving the unique_ptr does not move
  // the Block itself, so p stays good; callers still have to compute it before they give b away.
  void* give(std::unique_ptr<Block> b, void* p) {
    blocks.emplace(p, std::move(b));
    return p;
  }

  // Ties an object to a dynamic session, whose end removes it; 0 lets it outlive the session.
  uint64_t ownerFor(const Session& s) const { return s.dynamic ? s.id : 0; }

  // The record's pointers lead into b, so it is valid until that block is freed.
  void fillFilter(Block& b, abi::FWPM_FILTER0& out, const FakeFilter& f) {
    out = {};
    out.filterKey = f.Key;
    out.displayData.name = b.text(f.Name);
    out.displayData.description = b.text(f.Description);
    out.flags = f.Flags;
    if (f.Provider) out.providerKey = b.guid(*f.Provider);
    out.layerKey = f.Layer;
    out.subLayerKey = f.SubLayer;
    // One stored number serves both weights. A filter added with an 8-bit weight of 7 reads back
    // as uint8 7, with an effective weight that points to a 64-bit 7.
    b.u64s.push_back(f.Weight);
    uint64_t* w = &b.u64s.back();
    // Such a filter shows its number in the effective weight alone, so a reader that looks at
    // weight finds it empty.
    if (f.EffectiveOnly) {
      out.weight.type = abi::FWP_EMPTY;
    } else {
      out.weight.type = f.WeightType;
      if (f.WeightType == abi::FWP_UINT64) out.weight.uint64 = w;
      if (f.WeightType == abi::FWP_UINT8) out.weight.uint8 = static_cast<uint8_t>(f.Weight);
    }
    out.effectiveWeight.type = abi::FWP_UINT64;
    out.effectiveWeight.uint64 = w;
    out.action.type = f.Action;
    out.filterId = f.ID;
    // Conditions are not handed back: the engine does not read them.
  }
};

namespace {

// The table's functions take no context argument, so they reach the platform through this pointer.
// A Platform must be alive whenever one of them is called.
Platform::Impl* g_fake = nullptr;

// Declares the lock and P in the calling function's own scope, so the mutex is held until that
// function returns. Helpers that take P rely on this and must not lock again.
#define FAKE_ENTER(name, h)                         \
  std::lock_guard lock(g_fake->mu);                 \
  Platform::Impl& P = *g_fake;                      \
  if (uint32_t rc_ = P.enter(name, h, true); rc_ != 0) return rc_

// For calls that carry no engine handle; logging, killing and injected failures still apply.
#define FAKE_ENTER_NO_SESSION(name)                 \
  std::lock_guard lock(g_fake->mu);                 \
  Platform::Impl& P = *g_fake;                      \
  if (uint32_t rc_ = P.enter(name, nullptr, false); rc_ != 0) return rc_

// The handle is the session ID cast to a pointer, never an address to follow. IDs start at 1, so a
// handle is never null. Without session options the session is not dynamic.
uint32_t fakeEngineOpen0(const char16_t*, uint32_t authn, void*, const abi::FWPM_SESSION0* s,
                         void** h) {
  FAKE_ENTER_NO_SESSION("FwpmEngineOpen0");
  if (h == nullptr || authn != abi::RPC_C_AUTHN_DEFAULT) return abi::kErrInvalidParameter;
  Session sess;
  sess.id = P.next_session++;
  sess.process = P.process;
  sess.dynamic = s != nullptr && (s->flags & abi::FWPM_SESSION_FLAG_DYNAMIC) != 0;
  P.sessions[sess.id] = sess;
  *h = reinterpret_cast<void*>(static_cast<uintptr_t>(sess.id));
  return 0;
}

// Closing also rolls back a transaction the session left open. A second close is turned away by
// enter, because the session is no longer alive.
uint32_t fakeEngineClose0(void* h) {
  FAKE_ENTER("FwpmEngineClose0", h);
  P.endSession(reinterpret_cast<uintptr_t>(h));
  return 0;
}

uint32_t fakeTxnBegin0(void* h, uint32_t flags) {
  FAKE_ENTER("FwpmTransactionBegin0", h);
  if (flags != 0) return abi::kErrInvalidParameter;
  uint64_t id = reinterpret_cast<uintptr_t>(h);
  // The holder gets its own error for a nested begin. Another session gets the timeout at once,
  // without a real wait.
  if (P.txn_session == id) return abi::FWP_E_TXN_IN_PROGRESS;
  if (P.txn_session != 0) return abi::FWP_E_TIMEOUT;
  // Edits go on in store while this copy keeps the old state, so commit has nothing to move.
  P.snapshot = P.store;
  P.txn_session = id;
  return 0;
}

// Runs under mu and hands the hook and copies of the new state to fakeTxnCommit0, which calls the
// hook after this function has released the lock.
uint32_t fakeTxnCommitLocked(void* h, Platform::CommitHook& hook, std::vector<FakeFilter>& fs,
                             std::vector<FakeSubLayer>& ss) {
  FAKE_ENTER("FwpmTransactionCommit0", h);
  if (P.txn_session != reinterpret_cast<uintptr_t>(h)) return abi::FWP_E_NO_TXN_IN_PROGRESS;
  // Dropping the copy is the commit: from here on committed() reads the store.
  P.snapshot.reset();
  P.txn_session = 0;
  if (P.on_commit) {
    hook = P.on_commit;
    for (const auto& [id, f] : P.store.filters) fs.push_back(f);
    for (const auto& [k, sl] : P.store.sublayers) ss.push_back(sl);
  }
  return 0;
}

uint32_t fakeTxnCommit0(void* h) {
  if (g_fake == nullptr) return abi::kErrInvalidParameter;
  // Taken before mu, and that order must hold everywhere. As it stays locked while the hook runs,
  // the hook may read the Platform but must not commit a transaction itself.
  std::lock_guard order(g_fake->hook_mu);
  Platform::CommitHook hook;
  std::vector<FakeFilter> fs;
  std::vector<FakeSubLayer> ss;
  uint32_t rc = fakeTxnCommitLocked(h, hook, fs, ss);
  // A failed commit runs no hook. Neither do changes made outside a transaction, since they never
  // come through here.
  if (rc == 0 && hook) hook(fs, ss);
  return rc;
}

uint32_t fakeTxnAbort0(void* h) {
  FAKE_ENTER("FwpmTransactionAbort0", h);
  if (P.txn_session != reinterpret_cast<uintptr_t>(h)) return abi::FWP_E_NO_TXN_IN_PROGRESS;
  P.abortTxn();
  return 0;
}

// A change by a session that does not hold the open transaction waits for it, and times out.
uint32_t fakeWritable(Platform::Impl& P, void* h) {
  // With no transaction open any session may write, and its change is committed as soon as it is
  // in the store.
  if (P.txn_session != 0 && P.txn_session != reinterpret_cast<uintptr_t>(h)) {
    return abi::FWP_E_TIMEOUT;
  }
  return 0;
}

uint32_t fakeProviderAdd0(void* h, const abi::FWPM_PROVIDER0* p, void*) {
  FAKE_ENTER("FwpmProviderAdd0", h);
  if (p == nullptr) return abi::kErrInvalidParameter;
  if (uint32_t rc = fakeWritable(P, h)) return rc;
  Session& s = P.session(h);
  bool persistent = (p->flags & abi::FWPM_PROVIDER_FLAG_PERSISTENT) != 0;
  // A persistent object cannot belong to a session whose end would delete it.
  if (s.dynamic && persistent) return abi::FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  if (P.store.providers.contains(p->providerKey)) return abi::FWP_E_ALREADY_EXISTS;
  FakeProvider fp;
  fp.Key = p->providerKey;
  fp.Name = fromWide(p->displayData.name);
  fp.Description = fromWide(p->displayData.description);
  fp.Flags = p->flags;
  fp.Service = fromWide(p->serviceName);
  fp.Owner = P.ownerFor(s);
  P.store.providers[fp.Key] = fp;
  return 0;
}

// Reads the session's own view, so a provider added in its open transaction is found before the
// commit.
uint32_t fakeProviderGetByKey0(void* h, const GUID* key, abi::FWPM_PROVIDER0** out) {
  FAKE_ENTER("FwpmProviderGetByKey0", h);
  if (key == nullptr || out == nullptr) return abi::kErrInvalidParameter;
  const Store& v = P.view(reinterpret_cast<uintptr_t>(h));
  auto it = v.providers.find(*key);
  if (it == v.providers.end()) return abi::FWP_E_PROVIDER_NOT_FOUND;
  auto b = std::make_unique<Block>();
  b->providers.resize(1);
  abi::FWPM_PROVIDER0& r = b->providers[0];
  r = {};
  r.providerKey = it->second.Key;
  r.displayData.name = b->text(it->second.Name);
  r.displayData.description = b->text(it->second.Description);
  r.flags = it->second.Flags;
  // Left null when there is no service, so the caller can tell absent from present.
  if (!it->second.Service.empty()) r.serviceName = b->text(it->second.Service);
  void* p = &b->providers[0];
  *out = static_cast<abi::FWPM_PROVIDER0*>(P.give(std::move(b), p));
  return 0;
}

uint32_t fakeProviderDeleteByKey0(void* h, const GUID* key) {
  FAKE_ENTER("FwpmProviderDeleteByKey0", h);
  if (key == nullptr) return abi::kErrInvalidParameter;
  if (uint32_t rc = fakeWritable(P, h)) return rc;
  if (!P.store.providers.contains(*key)) return abi::FWP_E_PROVIDER_NOT_FOUND;
  // A provider in use cannot go, so a caller has to delete filters first, then sublayers, then the
  // provider. An object without a provider never equals the key.
  for (const auto& [k, s] : P.store.sublayers) {
    if (s.Provider == *key) return abi::FWP_E_IN_USE;
  }
  for (const auto& [id, f] : P.store.filters) {
    if (f.Provider == *key) return abi::FWP_E_IN_USE;
  }
  P.store.providers.erase(*key);
  return 0;
}

uint32_t fakeSubLayerAdd0(void* h, const abi::FWPM_SUBLAYER0* s, void*) {
  FAKE_ENTER("FwpmSubLayerAdd0", h);
  if (s == nullptr) return abi::kErrInvalidParameter;
  if (uint32_t rc = fakeWritable(P, h)) return rc;
  Session& sess = P.session(h);
  bool persistent = (s->flags & abi::FWPM_SUBLAYER_FLAG_PERSISTENT) != 0;
  if (sess.dynamic && persistent) return abi::FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  if (P.store.sublayers.contains(s->subLayerKey)) return abi::FWP_E_ALREADY_EXISTS;
  FakeSubLayer fs;
  if (s->providerKey != nullptr) {
    auto it = P.store.providers.find(*s->providerKey);
    if (it == P.store.providers.end()) return abi::FWP_E_PROVIDER_NOT_FOUND;
    // A persistent sublayer may not name a provider that is not persistent: Reboot would drop the
    // provider and leave the sublayer pointing at nothing.
    if (persistent && (it->second.Flags & abi::FWPM_PROVIDER_FLAG_PERSISTENT) == 0) {
      return kLifetimeMismatch;
    }
    fs.Provider = *s->providerKey;
  }
  fs.Key = s->subLayerKey;
  fs.Name = fromWide(s->displayData.name);
  fs.Description = fromWide(s->displayData.description);
  fs.Flags = s->flags;
  fs.Weight = s->weight;
  fs.Owner = P.ownerFor(sess);
  // Numbers rise in order of adding, so of two sublayers with equal weight the older one is judged
  // first.
  fs.Seq = P.store.next_seq++;
  P.store.sublayers[fs.Key] = fs;
  return 0;
}

uint32_t fakeSubLayerDeleteByKey0(void* h, const GUID* key) {
  FAKE_ENTER("FwpmSubLayerDeleteByKey0", h);
  if (key == nullptr) return abi::kErrInvalidParameter;
  if (uint32_t rc = fakeWritable(P, h)) return rc;
  if (!P.store.sublayers.contains(*key)) return abi::FWP_E_SUBLAYER_NOT_FOUND;
  // Filters have to go before their sublayer, which keeps a filter added through the API from
  // losing it by a delete.
  for (const auto& [id, f] : P.store.filters) {
    if (f.SubLayer == *key) return abi::FWP_E_IN_USE;
  }
  P.store.sublayers.erase(*key);
  return 0;
}

// Validates the filter and builds a copy in ff, then stores it near the end. Every error return
// comes before that, so a refused filter leaves the store as it was. Layer, sublayer and provider
// must exist already.
uint32_t fakeFilterAdd0(void* h, const abi::FWPM_FILTER0* f, void*, uint64_t* id) {
  FAKE_ENTER("FwpmFilterAdd0", h);
  if (f == nullptr) return abi::kErrInvalidParameter;
  if (uint32_t rc = fakeWritable(P, h)) return rc;
  Session& sess = P.session(h);
  bool persistent = (f->flags & abi::FWPM_FILTER_FLAG_PERSISTENT) != 0;
  bool boot = (f->flags & abi::FWPM_FILTER_FLAG_BOOTTIME) != 0;
  if (sess.dynamic && (persistent || boot)) return abi::FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  // Persistent and boot-time together are refused by the platform.
  if (persistent && boot) return abi::kErrInvalidParameter;
  // The map is keyed by ID, so a duplicate key has to be searched for.
  for (const auto& [fid, have] : P.store.filters) {
    if (have.Key == f->filterKey) return abi::FWP_E_ALREADY_EXISTS;
  }
  const LayerRow* layer = fakeLayer(f->layerKey);
  if (layer == nullptr) return abi::FWP_E_LAYER_NOT_FOUND;
  auto sl = P.store.sublayers.find(f->subLayerKey);
  if (sl == P.store.sublayers.end()) return abi::FWP_E_SUBLAYER_NOT_FOUND;
  FakeFilter ff;
  if (f->providerKey != nullptr) {
    auto pv = P.store.providers.find(*f->providerKey);
    if (pv == P.store.providers.end()) return abi::FWP_E_PROVIDER_NOT_FOUND;
    if (persistent && (pv->second.Flags & abi::FWPM_PROVIDER_FLAG_PERSISTENT) == 0) {
      return kLifetimeMismatch;
    }
    ff.Provider = *f->providerKey;
  }
  // The same lifetime rule as for the provider: a persistent filter needs a sublayer that survives
  // a restart.
  if (persistent && (sl->second.Flags & abi::FWPM_SUBLAYER_FLAG_PERSISTENT) == 0) {
    return kLifetimeMismatch;
  }
  if (f->action.type != abi::FWP_ACTION_BLOCK && f->action.type != abi::FWP_ACTION_PERMIT) {
    return abi::kErrInvalidParameter;
  }
  if (f->numFilterConditions > 0 && f->filterCondition == nullptr) {
    return abi::kErrInvalidParameter;
  }
  for (uint32_t i = 0; i < f->numFilterConditions; ++i) {
    const abi::FWPM_FILTER_CONDITION0& c = f->filterCondition[i];
    // The expected type depends on the layer's family, so a v4 address condition on a v6 layer is
    // refused as a type mismatch.
    auto want = fakeFieldType(c.fieldKey, layer->v6);
    if (!want) return abi::kErrInvalidParameter;
    if (c.conditionValue.type != *want) return abi::FWP_E_TYPE_MISMATCH;
    bool flags_field = c.fieldKey == keys::kCondFlags;
    // The flags field is tested for set bits, every other field for equality; each accepts its one
    // match type.
    uint32_t want_match = flags_field ? abi::FWP_MATCH_FLAGS_ALL_SET : abi::FWP_MATCH_EQUAL;
    if (c.matchType != want_match) return abi::kErrInvalidParameter;
    FakeCond fc;
    fc.Field = c.fieldKey;
    fc.Match = c.matchType;
    fc.Type = c.conditionValue.type;
    // Values behind pointers are copied out, so the caller may release its conditions once the
    // call returns.
    const abi::FWP_CONDITION_VALUE0& v = c.conditionValue;
    switch (v.type) {
      case abi::FWP_UINT8: fc.Num = v.uint8; break;
      case abi::FWP_UINT16: fc.Num = v.uint16; break;
      case abi::FWP_UINT32: fc.Num = v.uint32; break;
      case abi::FWP_UINT64:
        if (v.uint64 == nullptr) return abi::kErrInvalidParameter;
        fc.Num = *v.uint64;
        break;
      case abi::FWP_V4_ADDR_MASK:
        if (v.v4AddrMask == nullptr) return abi::kErrInvalidParameter;
        // Mask has two meanings: for v4 it is the bit mask beside the address in Num, for v6 the
        // prefix length beside the bytes in Addr. fakeAddrIn tells them apart by Type.
        fc.Num = v.v4AddrMask->addr;
        fc.Mask = v.v4AddrMask->mask;
        break;
      case abi::FWP_V6_ADDR_MASK:
        if (v.v6AddrMask == nullptr || v.v6AddrMask->prefixLength > 128) {
          return abi::kErrInvalidParameter;
        }
        std::copy(v.v6AddrMask->addr, v.v6AddrMask->addr + 16, fc.Addr.begin());
        fc.Mask = v.v6AddrMask->prefixLength;
        break;
      case abi::FWP_BYTE_BLOB_TYPE:
        if (v.byteBlob == nullptr) return abi::kErrInvalidParameter;
        if (v.byteBlob->size > 0) {
          if (v.byteBlob->data == nullptr) return abi::kErrInvalidParameter;
          fc.Blob.assign(v.byteBlob->data, v.byteBlob->data + v.byteBlob->size);
        }
        break;
      // Catches a type that was added to fakeFieldType without a case here.
      default: return abi::FWP_E_TYPE_MISMATCH;
    }
    ff.Conds.push_back(std::move(fc));
  }
  ff.Key = f->filterKey;
  ff.Name = fromWide(f->displayData.name);
  ff.Description = fromWide(f->displayData.description);
  ff.Flags = f->flags;
  ff.Layer = f->layerKey;
  ff.SubLayer = f->subLayerKey;
  // The type is kept beside the number so that fillFilter can report the weight in the form it was
  // given.
  ff.WeightType = f->weight.type;
  if (f->weight.type == abi::FWP_UINT64) {
    if (f->weight.uint64 == nullptr) return abi::kErrInvalidParameter;
    ff.Weight = *f->weight.uint64;
  } else if (f->weight.type == abi::FWP_UINT8) {
    ff.Weight = f->weight.uint8;
  } else if (f->weight.type != abi::FWP_EMPTY) {
    // An empty weight is accepted and leaves Weight at its initial value.
    return abi::FWP_E_TYPE_MISMATCH;
  }
  ff.Action = f->action.type;
  ff.Owner = P.ownerFor(sess);
  ff.ID = P.store.next_id++;
  P.store.filters[ff.ID] = ff;
  if (id != nullptr) *id = ff.ID;
  return 0;
}

uint32_t fakeFilterDeleteById0(void* h, uint64_t id) {
  FAKE_ENTER("FwpmFilterDeleteById0", h);
  if (uint32_t rc = fakeWritable(P, h)) return rc;
  if (P.store.filters.erase(id) == 0) return abi::FWP_E_FILTER_NOT_FOUND;
  return 0;
}

// Copies the records from the session's view, including its own uncommitted changes. For layers,
// kind 1, nothing is copied.
uint32_t fakeCreateEnum(Platform::Impl& P, void* h, const void* tmpl, void** e, int kind) {
  if (e == nullptr) return abi::kErrInvalidParameter;
  if (tmpl != nullptr) return abi::kErrInvalidParameter;  // the engine never filters here
  uint64_t sid = reinterpret_cast<uintptr_t>(h);
  const Store& v = P.view(sid);
  EnumState st;
  st.kind = kind;
  st.session = sid;
  if (kind == 0) {
    for (const auto& [id, f] : v.filters) st.filters.push_back(f);
  } else if (kind == 2) {
    for (const auto& [k, s] : v.sublayers) st.sublayers.push_back(s);
  } else if (kind == 3) {
    for (const auto& [k, p] : v.providers) st.providers.push_back(p);
  }
  uint64_t eid = P.next_enum++;
  P.enums[eid] = std::move(st);
  *e = reinterpret_cast<void*>(static_cast<uintptr_t>(eid));
  return 0;
}

// The kind must match, so a filter enumeration cannot be closed through the layer, sublayer or
// provider function.
uint32_t fakeDestroyEnum(Platform::Impl& P, void* e, int kind) {
  auto it = P.enums.find(reinterpret_cast<uintptr_t>(e));
  if (it == P.enums.end() || it->second.kind != kind) return abi::kErrInvalidParameter;
  P.enums.erase(it);
  return 0;
}

// Shared paging for the four kinds. fill must size the record vector inside the block, write count
// records starting at st.pos, and return that vector; the pointer array is then built over it. The
// four kinds differ in nothing but their fill and kind number.
template <class Rec, class Fill>
uint32_t fakeEnumPage(Platform::Impl& P, void* e, int kind, uint32_t n, Rec*** entries,
                      uint32_t* got, size_t total, Fill fill) {
  (void)total;
  if (entries == nullptr || got == nullptr) return abi::kErrInvalidParameter;
  auto it = P.enums.find(reinterpret_cast<uintptr_t>(e));
  if (it == P.enums.end() || it->second.kind != kind) return abi::kErrInvalidParameter;
  EnumState& st = it->second;
  size_t size = kind == 0 ? st.filters.size()
                : kind == 1 ? fakeLayers().size()
                : kind == 2 ? st.sublayers.size()
                            : st.providers.size();
  // With 5 records and n 2, the calls return 2, 2, 1 and then 0. At position 4 this is min(2, 5 -
  // 4) = 1.
  size_t count = std::min<size_t>(n, size - std::min(size, st.pos));
  *got = static_cast<uint32_t>(count);
  *entries = nullptr;
  // The end is a success with no entries and a null pointer, and there is no block to free.
  if (count == 0) return 0;
  auto b = std::make_unique<Block>();
  std::vector<Rec>& recs = fill(*b, st, count);
  b->ptrs.resize(count);
  for (size_t i = 0; i < count; ++i) b->ptrs[i] = &recs[i];
  // Moved on after fill, which still reads from the old position.
  st.pos += count;
  void* p = b->ptrs.data();
  *entries = static_cast<Rec**>(P.give(std::move(b), p));
  return 0;
}

uint32_t fakeFilterCreateEnum0(void* h, const void* t, void** e) {
  FAKE_ENTER("FwpmFilterCreateEnumHandle0", h);
  return fakeCreateEnum(P, h, t, e, 0);
}
uint32_t fakeFilterEnum0(void* h, void* e, uint32_t n, abi::FWPM_FILTER0*** out, uint32_t* got) {
  FAKE_ENTER("FwpmFilterEnum0", h);
  return fakeEnumPage<abi::FWPM_FILTER0>(
      P, e, 0, n, out, got, 0, [&](Block& b, EnumState& st, size_t count) -> auto& {
        // Sized before the loop, because the addresses of these records are handed out.
        b.filters.resize(count);
        for (size_t i = 0; i < count; ++i) P.fillFilter(b, b.filters[i], st.filters[st.pos + i]);
        return b.filters;
      });
}
uint32_t fakeFilterDestroyEnum0(void* h, void* e) {
  FAKE_ENTER("FwpmFilterDestroyEnumHandle0", h);
  return fakeDestroyEnum(P, e, 0);
}

uint32_t fakeLayerCreateEnum0(void* h, const void* t, void** e) {
  FAKE_ENTER("FwpmLayerCreateEnumHandle0", h);
  return fakeCreateEnum(P, h, t, e, 1);
}
uint32_t fakeLayerEnum0(void* h, void* e, uint32_t n, abi::FWPM_LAYER0*** out, uint32_t* got) {
  FAKE_ENTER("FwpmLayerEnum0", h);
  return fakeEnumPage<abi::FWPM_LAYER0>(
      P, e, 1, n, out, got, 0, [&](Block& b, EnumState& st, size_t count) -> auto& {
        b.layers.resize(count);
        for (size_t i = 0; i < count; ++i) {
          const LayerRow& row = fakeLayers()[st.pos + i];
          abi::FWPM_LAYER0& l = b.layers[i];
          l = {};
          l.layerKey = row.key;
          l.displayData.name = b.text(row.name);
          l.layerId = row.id;
          std::vector<abi::FWPM_FIELD0> fields;
          // Every layer lists the same eight fields, the ones fakeFieldType accepts; a field added
          // there belongs here too.
          for (const GUID& k : {keys::kCondAleAppID, keys::kCondIPLocalAddress,
                                keys::kCondIPLocalPort, keys::kCondIPProtocol,
                                keys::kCondIPRemoteAddress, keys::kCondIPRemotePort,
                                keys::kCondIPLocalInterface, keys::kCondFlags}) {
            fields.push_back(abi::FWPM_FIELD0{b.guid(k), 0, 0});
          }
          // One field without a key, as some layers have.
          fields.push_back(abi::FWPM_FIELD0{nullptr, 0, 0});
          // Moved into the block before its address is taken, so l.field points at memory that
          // lives as long as the record.
          b.fields.push_back(std::move(fields));
          l.numFields = static_cast<uint32_t>(b.fields.back().size());
          l.field = b.fields.back().data();
        }
        return b.layers;
      });
}
uint32_t fakeLayerDestroyEnum0(void* h, void* e) {
  FAKE_ENTER("FwpmLayerDestroyEnumHandle0", h);
  return fakeDestroyEnum(P, e, 1);
}

uint32_t fakeSubLayerCreateEnum0(void* h, const void* t, void** e) {
  FAKE_ENTER("FwpmSubLayerCreateEnumHandle0", h);
  return fakeCreateEnum(P, h, t, e, 2);
}
uint32_t fakeSubLayerEnum0(void* h, void* e, uint32_t n, abi::FWPM_SUBLAYER0*** out,
                           uint32_t* got) {
  FAKE_ENTER("FwpmSubLayerEnum0", h);
  return fakeEnumPage<abi::FWPM_SUBLAYER0>(
      P, e, 2, n, out, got, 0, [&](Block& b, EnumState& st, size_t count) -> auto& {
        b.sublayers.resize(count);
        for (size_t i = 0; i < count; ++i) {
          const FakeSubLayer& s = st.sublayers[st.pos + i];
          abi::FWPM_SUBLAYER0& r = b.sublayers[i];
          r = {};
          r.subLayerKey = s.Key;
          r.displayData.name = b.text(s.Name);
          r.displayData.description = b.text(s.Description);
          r.flags = s.Flags;
          if (s.Provider) r.providerKey = b.guid(*s.Provider);
          r.weight = s.Weight;
        }
        return b.sublayers;
      });
}
uint32_t fakeSubLayerDestroyEnum0(void* h, void* e) {
  FAKE_ENTER("FwpmSubLayerDestroyEnumHandle0", h);
  return fakeDestroyEnum(P, e, 2);
}

uint32_t fakeProviderCreateEnum0(void* h, const void* t, void** e) {
  FAKE_ENTER("FwpmProviderCreateEnumHandle0", h);
  return fakeCreateEnum(P, h, t, e, 3);
}
uint32_t fakeProviderEnum0(void* h, void* e, uint32_t n, abi::FWPM_PROVIDER0*** out,
                           uint32_t* got) {
  FAKE_ENTER("FwpmProviderEnum0", h);
  return fakeEnumPage<abi::FWPM_PROVIDER0>(
      P, e, 3, n, out, got, 0, [&](Block& b, EnumState& st, size_t count) -> auto& {
        b.providers.resize(count);
        for (size_t i = 0; i < count; ++i) {
          const FakeProvider& p = st.providers[st.pos + i];
          abi::FWPM_PROVIDER0& r = b.providers[i];
          r = {};
          r.providerKey = p.Key;
          r.displayData.name = b.text(p.Name);
          r.flags = p.Flags;
          if (!p.Service.empty()) r.serviceName = b.text(p.Service);
        }
        return b.providers;
      });
}
uint32_t fakeProviderDestroyEnum0(void* h, void* e) {
  FAKE_ENTER("FwpmProviderDestroyEnumHandle0", h);
  return fakeDestroyEnum(P, e, 3);
}

// Bypasses enter, so frees are logged and timed but do not count for FailCall or KillAtCall. It
// returns nothing, so a wrong pointer can be noticed through BadFrees.
void fakeFreeMemory0(void** p) {
  std::lock_guard lock(g_fake->mu);
  Platform::Impl& P = *g_fake;
  P.log.push_back("FwpmFreeMemory0");
  if (P.clock != nullptr) P.clock->Advance(P.step);
  if (p == nullptr || *p == nullptr) return;
  // A pointer that was never given out, or was already freed through another copy, finds no block
  // and is counted.
  if (P.blocks.erase(*p) == 0) ++P.bad_frees;
  *p = nullptr;
}

uint32_t fakeGetAppId0(const char16_t* file, abi::FWP_BYTE_BLOB** out) {
  FAKE_ENTER_NO_SESSION("FwpmGetAppIdFromFileName0");
  if (file == nullptr || out == nullptr) return abi::kErrInvalidParameter;
  std::string path = fromWide(file);
  // An absolute path of this machine stands for a file on the system volume.
  const bool posix = path.size() > 1 && path[0] == '/';
  if (!posix && (path.size() < 3 || path[1] != ':')) return 2;  // ERROR_FILE_NOT_FOUND
  if (posix) std::replace(path.begin(), path.end(), '/', '\\');
  // The platform names the file by its device path, in lower case, as UTF-16 with its zero.
  std::string dev = "\\device\\harddiskvolume1" + path.substr(posix ? 0 : 2);
  for (char& c : dev) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::u16string w = base::UTF8ToUTF16(dev);
  w.push_back(0);
  auto b = std::make_unique<Block>();
  // Low byte first: "a" becomes 61 00, and the ending zero adds 00 00. Conditions compare these
  // bytes exactly, so the terminator is part of the ID.
  for (char16_t ch : w) {
    b->bytes.push_back(static_cast<uint8_t>(ch & 0xFF));
    b->bytes.push_back(static_cast<uint8_t>(ch >> 8));
  }
  b->blob.size = static_cast<uint32_t>(b->bytes.size());
  b->blob.data = b->bytes.data();
  void* p = &b->blob;
  *out = static_cast<abi::FWP_BYTE_BLOB*>(P.give(std::move(b), p));
  return 0;
}

#undef FAKE_ENTER
#undef FAKE_ENTER_NO_SESSION

// Filled by position, so the order must follow the members of FwpApi. Commit and abort have the
// same signature, and swapping them would still compile.
const abi::FwpApi kFakeApi = {
    fakeEngineOpen0,         fakeEngineClose0,         fakeTxnBegin0,
    fakeTxnCommit0,          fakeTxnAbort0,            fakeProviderAdd0,
    fakeProviderGetByKey0,   fakeProviderDeleteByKey0, fakeSubLayerAdd0,
    fakeSubLayerDeleteByKey0, fakeFilterAdd0,          fakeFilterDeleteById0,
    fakeFilterCreateEnum0,   fakeFilterEnum0,          fakeFilterDestroyEnum0,
    fakeLayerCreateEnum0,    fakeLayerEnum0,           fakeLayerDestroyEnum0,
    fakeSubLayerCreateEnum0, fakeSubLayerEnum0,        fakeSubLayerDestroyEnum0,
    fakeProviderCreateEnum0, fakeProviderEnum0,        fakeProviderDestroyEnum0,
    fakeFreeMemory0,         fakeGetAppId0,
};

// An address of the other family never matches, nor does an invalid one.
bool fakeAddrIn(const FakeCond& c, const base::IPAddr& a) {
  if (!a.IsValid()) return false;
  if (c.Type == abi::FWP_V4_ADDR_MASK) {
    if (!a.Is4()) return false;
    auto b = a.As4();
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return (v & c.Mask) == (static_cast<uint32_t>(c.Num) & c.Mask);
  }
  if (!a.Is6()) return false;
  auto b = a.As16();
  uint32_t bits = c.Mask;
  for (uint32_t i = 0; i < 16 && bits > 0; ++i) {
    // A prefix of 20 compares two whole bytes, then the third under 0xF0, and stops with no bits
    // left. A prefix of 0 matches any v6 address.
    uint8_t m = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((b[i] & m) != (c.Addr[i] & m)) return false;
    bits = bits >= 8 ? bits - 8 : 0;
  }
  return true;
}

bool fakeCondMatches(const FakeCond& c, const Packet& p) {
  const GUID& f = c.Field;
  if (f == keys::kCondIPRemoteAddress) return fakeAddrIn(c, p.Remote);
  if (f == keys::kCondIPLocalAddress) return fakeAddrIn(c, p.Local);
  if (f == keys::kCondIPProtocol) return c.Num == p.Protocol;
  if (f == keys::kCondIPRemotePort) return c.Num == p.RemotePort;
  if (f == keys::kCondIPLocalPort) {
    // ICMP packets carry their type in the local-port field.
    bool icmp = p.Protocol == 1 || p.Protocol == 58;
    return c.Num == (icmp ? p.ICMPType : p.LocalPort);
  }
  if (f == keys::kCondIPLocalInterface) return c.Num == p.Interface;
  if (f == keys::kCondFlags) {
    // Loopback has its own member in Packet and is merged into the flags here, so a flags
    // condition can test it like any other bit.
    uint32_t have = p.Flags | (p.Loopback ? kFlagIsLoopback : 0u);
    uint32_t want = static_cast<uint32_t>(c.Num);
    return (have & want) == want;
  }
  if (f == keys::kCondAleAppID) return c.Blob == p.AppID;
  // fakeFilterAdd0 refuses unknown fields, but AddForeignFilter does not check; such a condition
  // never holds.
  return false;
}

// Conditions on one field are alternatives; different fields must all hold.
bool fakeFilterMatches(const FakeFilter& f, const Packet& p) {
  const auto& cs = f.Conds;
  // Each field is judged once, at its first condition. For port 80, port 443 and protocol 6, the
  // first round tries both ports, the second is skipped, and the third tests the protocol. A
  // filter without conditions matches every packet.
  for (size_t i = 0; i < cs.size(); ++i) {
    bool seen_before = false;
    for (size_t j = 0; j < i; ++j) seen_before = seen_before || cs[j].Field == cs[i].Field;
    if (seen_before) continue;
    bool any = false;
    for (size_t j = i; j < cs.size() && !any; ++j) {
      any = cs[j].Field == cs[i].Field && fakeCondMatches(cs[j], p);
    }
    if (!any) return false;
  }
  return true;
}

}  // namespace

// The newest Platform takes over the shared pointer, so calls through the table reach it and no
// longer an older one.
Platform::Platform() : impl_(std::make_unique<Impl>()) { g_fake = impl_.get(); }

Platform::~Platform() {
  // Clears the pointer if it is still its own; a newer Platform keeps its place.
  if (g_fake == impl_.get()) g_fake = nullptr;
}

const abi::FwpApi* Platform::Api() { return &kFakeApi; }

// Counting starts now: calls made before the rule was added are not included.
void Platform::FailCall(std::string name, int nth, uint32_t code) {
  std::lock_guard lock(impl_->mu);
  impl_->fails.push_back(FailRule{std::move(name), nth, code, 0});
}

void Platform::KillAtCall(int nth) {
  std::lock_guard lock(impl_->mu);
  impl_->kill_at = nth;
}

void Platform::KillProcess(int pid) {
  std::lock_guard lock(impl_->mu);
  impl_->killProcess(pid);
}

// Sessions already open keep the process they were opened under, so KillProcess can end one
// process and leave another running.
void Platform::SetProcess(int pid) {
  std::lock_guard lock(impl_->mu);
  impl_->process = pid;
}

// Ends the sessions, keeps what is marked persistent or boot-time, and leaves the engine stopped
// until StartBFE. Old handles stay known as dead sessions.
void Platform::Reboot() {
  std::lock_guard lock(impl_->mu);
  Impl& P = *impl_;
  // Has to come first: it rolls back an open transaction, and a rollback after the erasing would
  // bring the removed objects back.
  for (auto& [id, s] : P.sessions) P.endSession(id);
  std::erase_if(P.store.filters, [](const auto& kv) {
    return (kv.second.Flags &
            (abi::FWPM_FILTER_FLAG_PERSISTENT | abi::FWPM_FILTER_FLAG_BOOTTIME)) == 0;
  });
  std::erase_if(P.store.sublayers, [](const auto& kv) {
    return (kv.second.Flags & abi::FWPM_SUBLAYER_FLAG_PERSISTENT) == 0;
  });
  std::erase_if(P.store.providers, [](const auto& kv) {
    return (kv.second.Flags & abi::FWPM_PROVIDER_FLAG_PERSISTENT) == 0;
  });
  P.enums.clear();
  P.bfe = false;
}

// Boot-time filters remain stored but stop matching, and the others take effect.
void Platform::StartBFE() {
  std::lock_guard lock(impl_->mu);
  impl_->bfe = true;
}

// The clock is borrowed and must live as long as it is set here. Every call through the table
// advances it by step; null stops that.
void Platform::SetClock(base::ManualClock* clock, base::Duration step) {
  std::lock_guard lock(impl_->mu);
  impl_->clock = clock;
  impl_->step = step;
}

void Platform::OnCommit(CommitHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->on_commit = std::move(hook);
}

std::vector<std::string> Platform::CallLog() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void Platform::ClearCallLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// Writes to the store without a session, so there is no log entry, injected failure or duplicate
// check. A provider with the same key is replaced.
void Platform::AddForeignProvider(const GUID& key, const std::string& name, bool persistent) {
  std::lock_guard lock(impl_->mu);
  FakeProvider p;
  p.Key = key;
  p.Name = name;
  p.Flags = persistent ? abi::FWPM_PROVIDER_FLAG_PERSISTENT : 0;
  impl_->store.providers[key] = p;
}

void Platform::AddForeignSubLayer(const GUID& key, const std::string& name, uint16_t weight,
                                  std::optional<GUID> provider, uint16_t flags) {
  std::lock_guard lock(impl_->mu);
  FakeSubLayer s;
  s.Key = key;
  s.Name = name;
  s.Weight = weight;
  s.Provider = provider;
  s.Flags = flags;
  s.Seq = impl_->store.next_seq++;
  impl_->store.sublayers[key] = s;
}

// Keeps the Seq it is given, unlike AddForeignSubLayer, which assigns a new one. LoadDump needs
// this to preserve the order among equal weights.
void Platform::SetSubLayerForTesting(const FakeSubLayer& s) {
  std::lock_guard lock(impl_->mu);
  impl_->store.sublayers[s.Key] = s;
}

// Any ID in f is overwritten. Layer, sublayer and conditions are taken unchecked, so a test can
// place filters that the API would refuse.
uint64_t Platform::AddForeignFilter(FakeFilter f) {
  std::lock_guard lock(impl_->mu);
  f.ID = impl_->store.next_id++;
  impl_->store.filters[f.ID] = f;
  return f.ID;
}

bool Platform::DeleteFilterByKey(const GUID& key) {
  std::lock_guard lock(impl_->mu);
  return std::erase_if(impl_->store.filters,
                       [&](const auto& kv) { return kv.second.Key == key; }) > 0;
}

// During a transaction this is the state before it began; edits show up after the commit.
std::vector<FakeFilter> Platform::Filters() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeFilter> out;
  for (const auto& [id, f] : impl_->committed().filters) out.push_back(f);
  return out;
}

std::vector<FakeSubLayer> Platform::SubLayers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeSubLayer> out;
  for (const auto& [k, s] : impl_->committed().sublayers) out.push_back(s);
  return out;
}

std::vector<FakeProvider> Platform::Providers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeProvider> out;
  for (const auto& [k, p] : impl_->committed().providers) out.push_back(p);
  return out;
}

std::optional<FakeSubLayer> Platform::SubLayer(const GUID& key) const {
  std::lock_guard lock(impl_->mu);
  const auto& m = impl_->committed().sublayers;
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Blocks given out and not yet freed; a caller that returns all its memory brings this back to 0.
size_t Platform::Outstanding() const {
  std::lock_guard lock(impl_->mu);
  return impl_->blocks.size();
}

size_t Platform::BadFrees() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bad_frees;
}

size_t Platform::OpenEnumHandles() const {
  std::lock_guard lock(impl_->mu);
  return impl_->enums.size();
}

bool Platform::TransactionOpen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->txn_session != 0;
}

int Platform::OpenSessions() const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // Ended sessions remain in the map, so its size would count too many.
  for (const auto& [id, s] : impl_->sessions) n += s.alive ? 1 : 0;
  return n;
}

// Picks the packet's layer, groups the matching filters by sublayer, and goes through the
// sublayers by rank. Within a sublayer one filter decides; between them a block ends the search,
// while a plain permit can still be overruled further down.
FakeVerdict Platform::Classify(const Packet& p, bool transport) const {
  std::lock_guard lock(impl_->mu);
  const Store& st = impl_->committed();
  bool v6 = p.V6();
  bool in = p.Dir == kIn;
  const LayerRow* layer = nullptr;
  for (const LayerRow& l : fakeLayers()) {
    if (l.v6 == v6 && l.in == in && l.transport == transport) layer = &l;
  }
  // Before the filtering engine starts only boot-time filters are enforced, and after it
  // starts they give way to the others.
  auto active = [&](const FakeFilter& f) {
    bool boot = (f.Flags & abi::FWPM_FILTER_FLAG_BOOTTIME) != 0;
    return impl_->bfe ? !boot : boot;
  };
  std::map<GUID, std::vector<const FakeFilter*>> by_sub;
  for (const auto& [id, f] : st.filters) {
    if (f.Layer != layer->key || !active(f)) continue;
    if (fakeFilterMatches(f, p)) by_sub[f.SubLayer].push_back(&f);
  }
  struct Rank {
    uint16_t weight;
    uint64_t seq;
    GUID key;
  };
  std::vector<Rank> order;
  for (const auto& [k, list] : by_sub) {
    auto it = st.sublayers.find(k);
    if (it == st.sublayers.end()) {
      // The sublayer may be gone, for instance when Reboot kept a boot-time filter but not its
      // sublayer. Such filters still count, at the lowest weight and the latest sequence.
      order.push_back(Rank{0, UINT64_MAX, k});
    } else {
      order.push_back(Rank{it->second.Weight, it->second.Seq, k});
    }
  }
  // Higher weight first, then the older one: weight 200 seq 5 comes before weight 100 seq 1, which
  // comes before weight 100 seq 3.
  std::sort(order.begin(), order.end(), [](const Rank& a, const Rank& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.seq < b.seq;
  });
  FakeVerdict v;
  for (const Rank& r : order) {
    const GUID& k = r.key;
    const FakeFilter* best = nullptr;
    for (const FakeFilter* f : by_sub[k]) {
      // The highest weight wins, and at equal weight a block beats a permit whichever was added
      // first.
      if (best == nullptr || f->Weight > best->Weight ||
          (f->Weight == best->Weight && f->Action == abi::FWP_ACTION_BLOCK)) {
        best = f;
      }
    }
    v.Matched = true;
    if (best->Action == abi::FWP_ACTION_BLOCK) {
      v.Permitted = false;
      v.By = best->Name;
      return v;  // a block is final
    }
    // A permit just records its name and goes on, so By ends as the last permitting filter or the
    // one that blocked. Permitted is not written here and keeps the initial value of FakeVerdict.
    v.By = best->Name;
    // A permit that cleared the action right cannot be overridden by lower sublayers.
    if ((best->Flags & abi::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT) != 0) return v;
  }
  return v;
}

}  // namespace numir::windowswfp::fakefwp
