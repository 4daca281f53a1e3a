/*
 * Installs a rule set in the Windows Filtering Platform as filters, reads back what is there, and
 * removes what belongs to its own provider. Open starts a session and, unless it is read-only,
 * creates the provider and two sublayers that the filters hang from. Apply then runs one
 * transaction: it checks those objects, lists the provider's filters, reconciles them with the
 * wanted set, deletes the stale ones and adds the rules. Changes go through withTransaction, so a
 * failed step leaves the earlier state standing. The surveys share one paging helper and copy
 * records out before the platform's memory is freed. Platform codes become errors that carry the
 * call and the code.
 */
#include "internal/windowswfp/engine.h"

#include <deque>
#include <map>

#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::windowswfp {

using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

// The table is built on first use, and the language makes that initialization happen once even
// when several threads arrive together.
const std::map<uint32_t, const char*>& engineCodeTable() {
  static const std::map<uint32_t, const char*> t = {
      {5, "ERROR_ACCESS_DENIED — this process is not elevated, or lacks FWPM_ACTRL_*"},
      {87, "ERROR_INVALID_PARAMETER"},
      {0x80320003, "FWP_E_FILTER_NOT_FOUND"},
      {0x80320004, "FWP_E_LAYER_NOT_FOUND — the layer key does not name a layer on this machine"},
      {0x80320005, "FWP_E_PROVIDER_NOT_FOUND"},
      {0x80320007, "FWP_E_SUBLAYER_NOT_FOUND"},
      {0x80320008, "FWP_E_NOT_FOUND"},
      {0x80320009, "FWP_E_ALREADY_EXISTS"},
      {0x8032000A, "FWP_E_IN_USE — something still references this object"},
      {0x8032000B,
       "FWP_E_DYNAMIC_SESSION_IN_PROGRESS — a persistent object cannot be added by a dynamic "
       "session"},
      {0x8032000D, "FWP_E_NO_TXN_IN_PROGRESS"},
      {0x8032000E, "FWP_E_TXN_IN_PROGRESS"},
      {0x8032000F, "FWP_E_TXN_ABORTED"},
      {0x80320010, "FWP_E_SESSION_ABORTED"},
      {0x80320011, "FWP_E_INCOMPATIBLE_TXN"},
      {0x80320012, "FWP_E_TIMEOUT — the transaction lock could not be taken"},
      {0x80320019,
       "FWP_E_TYPE_MISMATCH — a condition value has the wrong FWP_DATA_TYPE for its field"},
      {0x8032001B, "FWP_E_NOT_PERMITTED"},
  };
  return t;
}

const char* kProviderName = "NUMIR";
const char* kProviderDescription = "NUMIR VPN fail-closed layer";
const char* kSubLayerName = "NUMIR fail-closed";
const char* kBootSubLayerName = "NUMIR boot guard";
const char* kSubLayerDescription =
    "NUMIR R132 — blocks are final, permits keep the user's firewall's veto";
const char* kSessionDescription = "NUMIR fail-closed layer (R132)";
// One enumeration call asks for this many records, and enumAll takes a shorter answer as the end
// of the listing.
constexpr uint32_t kEnginePage = 256;
// Counted in UTF-16 units, this bounds how far utf16Ptr walks a platform string looking for its
// terminator.
constexpr size_t kMaxPlatformText = 1024;

// Owns everything a record handed to the platform points to, for one operation.
struct EngineArena {
  // The containers are deques because push_back leaves references to existing elements valid. With
  // vectors, a second push could move the elements and leave dangling the pointers already stored
  // in a record. The arena must therefore live until the platform call that takes the record has
  // returned.
  std::deque<std::u16string> texts;
  std::deque<GUID> guids;
  std::deque<uint64_t> u64s;
  std::deque<std::vector<abi::FWPM_FILTER_CONDITION0>> conds;
  std::deque<abi::FWP_BYTE_BLOB> blobs;
  std::deque<std::vector<uint8_t>> bytes;
  std::deque<abi::FWP_V4_ADDR_AND_MASK> v4;
  std::deque<abi::FWP_V6_ADDR_AND_MASK> v6;

  char16_t* text(const std::string& s) {
    // The platform reads the text up to its first zero, so a string holding one would be cut short
    // there; a fixed name takes its place. The UTF-16 copy is kept here because the record stores
    // only the pointer.
    std::u16string w = s.find('\0') == std::string::npos ? base::UTF8ToUTF16(s) : u"NUMIR";
    texts.push_back(std::move(w));
    return texts.back().data();
  }
  GUID* guid(const GUID& g) {
    guids.push_back(g);
    return &guids.back();
  }
  uint64_t* u64(uint64_t v) {
    u64s.push_back(v);
    return &u64s.back();
  }
};

// A null pointer gives an empty string. Longer text is cut at kMaxPlatformText units, and the
// result is a UTF-8 copy that no longer depends on the platform's page.
std::string utf16Ptr(const char16_t* p) {
  if (p == nullptr) return "";
  size_t n = 0;
  while (n < kMaxPlatformText && p[n] != 0) ++n;
  return base::UTF16ToUTF8(std::u16string_view(p, n));
}

base::Status check(const char* call, uint32_t code) {
  if (code == 0) return base::Ok();
  return Fail(wfpError(call, code));
}

base::Error closedError() {
  return base::NewError("windowswfp: the engine session is closed; open a new one");
}

// Everything is copied by value, since enumAll frees the page holding f once its callbacks are
// done.
Installed installedFrom(const abi::FWPM_FILTER0& f) {
  Installed in;
  in.Key = f.filterKey;
  in.FilterID = f.filterId;
  in.Name = utf16Ptr(f.displayData.name);
  in.Description = utf16Ptr(f.displayData.description);
  in.Layer = f.layerKey;
  in.SubLayer = f.subLayerKey;
  if (f.providerKey != nullptr) in.Provider = *f.providerKey;
  // A filter's own weight is used when it is a nonzero 64-bit value; otherwise the effective
  // weight computed by the platform stands in. If neither can be read, Weight keeps its initial
  // value.
  if (f.weight.type == abi::FWP_UINT64 && f.weight.uint64 != nullptr && *f.weight.uint64 != 0) {
    in.Weight = *f.weight.uint64;
  } else if (f.effectiveWeight.type == abi::FWP_UINT64 && f.effectiveWeight.uint64 != nullptr) {
    in.Weight = *f.effectiveWeight.uint64;
  }
  // Any action type other than a plain permit is reported as a block, so a foreign filter with
  // some other action also appears as one.
  in.Action = f.action.type == abi::FWP_ACTION_PERMIT ? kPermit : kBlock;
  in.Persistent = (f.flags & abi::FWPM_FILTER_FLAG_PERSISTENT) != 0;
  in.BootTime = (f.flags & abi::FWPM_FILTER_FLAG_BOOTTIME) != 0;
  return in;
}

// Walks one kind of object in pages, releasing each page and the handle on every way out.
template <class Rec, class Fn>
base::Status enumAll(const abi::FwpApi* api, void* h, const char* create_name,
                     uint32_t (*create)(void*, const void*, void**), const char* enum_name,
                     uint32_t (*enumerate)(void*, void*, uint32_t, Rec***, uint32_t*),
                     const char* destroy_name, uint32_t (*destroy)(void*, void*), Fn each) {
  void* e = nullptr;
  // If the handle cannot be created there is nothing to destroy, so this early return is allowed.
  // From here on, failures leave through the loop's break and reach the destroy call below.
  NUMIR_TRY_STATUS(check(create_name, create(h, nullptr, &e)));
  base::Status st = base::Ok();
  for (;;) {
    Rec** page = nullptr;
    uint32_t got = 0;
    uint32_t rc = enumerate(h, e, kEnginePage, &page, &got);
    // A failure in a later page does not undo the callbacks already made, so a caller that fills a
    // vector must drop it when the status is an error.
    if (rc != 0) {
      st = Fail(wfpError(enum_name, rc));
      break;
    }
    // The reference passed to the callback is valid only until the page is freed just below;
    // callbacks copy what they keep.
    for (uint32_t i = 0; i < got && page != nullptr; ++i) each(*page[i]);
    if (page != nullptr) {
      void* p = page;
      api->FwpmFreeMemory0(&p);
    }
    // A short page ends the walk. With 300 objects the pages hold 256 and 44, and the second stops
    // the loop; with exactly 256, a second call returning 0 is needed to learn that nothing is
    // left.
    if (got < kEnginePage) break;
  }
  // The listing's error wins over a failed release of the handle.
  uint32_t rc = destroy(h, e);
  if (st && rc != 0) st = Fail(wfpError(destroy_name, rc));
  return st;
}

}  // namespace

// An unknown code gives an empty string, which wfpError takes as the signal to ask platformMessage
// instead.
std::string wfpCodeText(uint32_t code) {
  auto it = engineCodeTable().find(code);
  return it == engineCodeTable().end() ? "" : it->second;
}

base::Error wfpError(std::string call, uint32_t code) {
  std::string meaning = wfpCodeText(code);
  if (meaning.empty()) meaning = platformMessage(code);
  // Code 5 from FwpmFilterAdd0, for example, gives a text that begins with the call's name and
  // ends in (0x00000005). The text is formatted before call is moved into the payload; the other
  // order would print an emptied name.
  std::string text = Sprintf("windowswfp: %s failed: %s (0x%08x)", call, meaning, code);
  return base::Error::WithPayload(std::move(text), WfpError{std::move(call), code});
}

// Searches the error's own payload, then its causes depth first, so a platform error wrapped by
// another error is still found. An empty call matches the code from whichever platform function
// returned it.
bool IsWfpError(const base::Error& err, uint32_t code, std::string_view call) {
  // Every wfpError in the chain counts, not only the first.
  if (!err) return false;
  if (const base::TypedBox* p = err.payload()) {
    if (const WfpError* w = p->get<WfpError>()) {
      if (w->Code == code && (call.empty() || w->Call == call)) return true;
    }
  }
  for (const base::Error& c : err.causes()) {
    if (IsWfpError(c, code, call)) return true;
  }
  return false;
}

// Writes one line per layer: key, numeric id, name, then the keys of its fields, separated by
// spaces. An empty list gives an empty string.
std::string LayersText(const std::vector<LayerInfoRead>& layers) {
  std::string out;
  for (const LayerInfoRead& l : layers) {
    out += Sprintf("%s id=%d %s", l.Key.String(), l.ID, l.Name);
    for (const GUID& f : l.Fields) out += " " + f.String();
    out += "\n";
  }
  return out;
}

base::Result<std::unique_ptr<WinEngine>> WinEngine::Open(const abi::FwpApi* api, bool dynamic,
                                                         bool readOnly,
                                                         const std::string& name,
                                                         EngineOptions opts) {
  if (api == nullptr) {
    return Fail(base::NewError("windowswfp: the Windows Filtering Platform exists only on Windows"));
  }
  // The session record points into this arena, so it is declared before the open call and outlives
  // it.
  EngineArena arena;
  abi::FWPM_SESSION0 session{};
  session.displayData.name = arena.text(name.empty() ? "NUMIR" : name);
  session.displayData.description = arena.text(kSessionDescription);
  // The platform deletes the objects added in a dynamic session when that session ends, while a
  // persistent one leaves them in place.
  session.flags = dynamic ? abi::FWPM_SESSION_FLAG_DYNAMIC : 0;
  void* h = nullptr;
  uint32_t rc = api->FwpmEngineOpen0(nullptr, abi::RPC_C_AUTHN_DEFAULT, nullptr, &session, &h);
  if (rc != 0) return Fail(wfpError("FwpmEngineOpen0", rc));
  std::unique_ptr<WinEngine> e(new WinEngine(api, h, dynamic, readOnly, std::move(opts)));
  // A read-only session skips this step and so adds no provider or sublayer. Otherwise all of them
  // are created in one transaction, so a failure on the last leaves none of the earlier ones
  // behind.
  if (!readOnly) {
    // The argument false says that no filters will be added back in this transaction, so a
    // mismatched sublayer that still holds our filters is left for Apply.
    base::Status st = e->withTransaction([&] { return e->ensureObjectsLocked(false); });
    if (!st) {
      // The caller gets no session; the one error it sees is the one that stopped us.
      (void)e->Close();
      return Fail(st.error());
    }
  }
  // The survey only writes to the log. It returns no status, so a failure in it does not stop the
  // session from opening.
  e->surveyForeignSubLayers();
  return e;
}

WinEngine::~WinEngine() = default;

base::Clock& WinEngine::clock() const {
  return opts_.clock != nullptr ? *opts_.clock : base::SystemClock();
}

// The public reads and writes call this first, so that after Close they return an error instead of
// passing a closed handle to the platform.
base::Status WinEngine::open_check() const {
  if (closed_.load(std::memory_order_acquire) || h_ == nullptr) return Fail(closedError());
  return base::Ok();
}

std::string WinEngine::SessionKind() {
  // Read-only is tested first, so a session opened both read-only and dynamic reports itself as
  // read-only.
  if (readOnly_) return "read-only";
  return dynamic_ ? "dynamic" : "persistent";
}

base::Status WinEngine::Close() {
  // The exchange lets just one caller reach the platform's close, even when two threads call Close
  // together. Later calls see true and return success.
  if (closed_.exchange(true) || h_ == nullptr) return base::Ok();
  return check("FwpmEngineClose0", api_->FwpmEngineClose0(h_));
}

// The body must make its calls on the same h_, which is what places them inside the transaction.
// Bodies must not call withTransaction again, because a session holds one transaction at a time;
// that is why they use listLocked and the other helpers that do not begin one.
base::Status WinEngine::withTransaction(const std::function<base::Status()>& body) {
  NUMIR_TRY_STATUS(check("FwpmTransactionBegin0", api_->FwpmTransactionBegin0(h_, 0)));
  // Aborts on every way out that is not a commit, an exception included.
  struct AbortUnlessCommitted {
    const abi::FwpApi* api;
    void* h;
    bool armed = true;
    ~AbortUnlessCommitted() {
      if (armed) (void)api->FwpmTransactionAbort0(h);  // the body's error is the one reported
    }
  } guard{api_, h_};
  // An error from the body returns here with the guard still armed, so its destructor aborts the
  // transaction.
  NUMIR_TRY_STATUS(body());
  uint32_t rc = api_->FwpmTransactionCommit0(h_);
  if (rc != 0) return Fail(wfpError("FwpmTransactionCommit0", rc));
  // Disarmed only after a successful commit; a failed commit returns above and still goes through
  // the abort.
  guard.armed = false;
  return base::Ok();
}

// Runs inside the caller's transaction. The provider comes first because both sublayers name it as
// their owner, and the platform refuses a reference to a provider that does not exist.
base::Status WinEngine::ensureObjectsLocked(bool in_apply) {
  NUMIR_TRY_STATUS(addProvider());
  NUMIR_TRY_STATUS(addSubLayer(SubLayerKey(), kSubLayerName, kSubLayerWeight, in_apply));
  NUMIR_TRY_STATUS(
      addSubLayer(BootSubLayerKey(), kBootSubLayerName, kBootSubLayerWeight, in_apply));
  return base::Ok();
}

base::Status WinEngine::addProvider() {
  EngineArena arena;
  abi::FWPM_PROVIDER0 p{};
  p.providerKey = ProviderKey();
  p.displayData.name = arena.text(kProviderName);
  p.displayData.description = arena.text(kProviderDescription);
  p.flags = dynamic_ ? 0 : abi::FWPM_PROVIDER_FLAG_PERSISTENT;
  uint32_t rc = api_->FwpmProviderAdd0(h_, &p, nullptr);
  if (rc == 0) return base::Ok();
  // Finding the provider already there is the normal case on a second open, but it is accepted
  // only after its persistence has been checked.
  if (rc == abi::FWP_E_ALREADY_EXISTS) return checkProviderPersistence();
  return Fail(wfpError("FwpmProviderAdd0", rc));
}

base::Status WinEngine::checkProviderPersistence() {
  abi::FWPM_PROVIDER0* got = nullptr;
  const GUID key = ProviderKey();
  NUMIR_TRY_STATUS(check("FwpmProviderGetByKey0", api_->FwpmProviderGetByKey0(h_, &key, &got)));
  // The flags are copied out before the record is freed, since got must not be read after
  // FwpmFreeMemory0.
  uint32_t flags = got != nullptr ? got->flags : 0;
  void* mem = got;
  api_->FwpmFreeMemory0(&mem);
  // A dynamic session can work with either kind of provider. A persistent session needs a
  // persistent one, because persistent filters cannot refer to an object that disappears.
  if (dynamic_ || (flags & abi::FWPM_PROVIDER_FLAG_PERSISTENT) != 0) return base::Ok();
  return Fail(base::NewError(
      "windowswfp: NUMIR's provider already exists and is NOT persistent, so persistent filters "
      "cannot be attached to it; run RemoveAll from an elevated process (or end the dynamic "
      "session that created it) and open again"));
}

base::Status WinEngine::addSubLayer(const GUID& key, const std::string& name, uint16_t weight,
                                    bool in_apply) {
  // Kept as a lambda because it may run twice: once at the start, and again after a mismatched
  // sublayer has been deleted. Its arena lives until the add call returns.
  auto add = [&]() -> uint32_t {
    EngineArena arena;
    abi::FWPM_SUBLAYER0 s{};
    s.subLayerKey = key;
    s.displayData.name = arena.text(name);
    s.displayData.description = arena.text(kSubLayerDescription);
    s.flags = dynamic_ ? 0 : abi::FWPM_SUBLAYER_FLAG_PERSISTENT;
    s.providerKey = arena.guid(ProviderKey());
    s.weight = weight;
    return api_->FwpmSubLayerAdd0(h_, &s, nullptr);
  };
  uint32_t rc = add();
  if (rc == 0) return base::Ok();
  if (rc != abi::FWP_E_ALREADY_EXISTS) return Fail(wfpError("FwpmSubLayerAdd0", rc));

  // An existing sublayer must be the one we would create: another weight changes where our
  // blocks stand in arbitration, and a non-persistent one vanishes with a reboot, leaving
  // persistent filters that cannot be added again.
  bool found = false;
  uint16_t flags = 0;
  uint16_t have_weight = 0;
  GUID provider;
  NUMIR_TRY_STATUS(enumAll<abi::FWPM_SUBLAYER0>(
      api_, h_, "FwpmSubLayerCreateEnumHandle0", api_->FwpmSubLayerCreateEnumHandle0,
      "FwpmSubLayerEnum0", api_->FwpmSubLayerEnum0, "FwpmSubLayerDestroyEnumHandle0",
      api_->FwpmSubLayerDestroyEnumHandle0, [&](const abi::FWPM_SUBLAYER0& s) {
        if (s.subLayerKey != key) return;
        found = true;
        flags = s.flags;
        have_weight = s.weight;
        // A sublayer without an owner yields an empty GUID, which then fails the comparison with
        // our provider key.
        provider = s.providerKey != nullptr ? *s.providerKey : GUID{};
      }));
  // Persistence is required in one direction only: a dynamic session accepts a persistent
  // sublayer, while a persistent session rejects a dynamic one. Weight and provider must match
  // exactly in both.
  bool want_persistent = !dynamic_;
  bool persistent = (flags & abi::FWPM_SUBLAYER_FLAG_PERSISTENT) != 0;
  if (!found || (have_weight == weight && (persistent || !want_persistent) &&
                 provider == ProviderKey())) {
    return base::Ok();
  }
  // Our filters inside it go first; reconciliation adds them back in this same transaction.
  // Outside an apply nothing would add them back, and the machine would stand open until the
  // next apply, so the sublayer waits for it.
  NUMIR_TRY(std::vector<Installed> own, listLocked());
  std::vector<uint64_t> inside;
  for (const Installed& f : own) {
    if (f.SubLayer == key) inside.push_back(f.FilterID);
  }
  if (!in_apply && !inside.empty()) {
    if (opts_.log) {
      opts_.log(Sprintf("windowswfp: sublayer %s has weight 0x%04x and persistent=%v; the next "
                        "apply recreates it",
                        key.String(), have_weight, persistent));
    }
    return base::Ok();
  }
  // The platform answers FWP_E_IN_USE when asked to delete a sublayer that filters still refer to,
  // so they are deleted first. If a later step fails, the transaction's abort brings them back.
  for (uint64_t id : inside) NUMIR_TRY_STATUS(deleteFilter(id));
  uint32_t del = api_->FwpmSubLayerDeleteByKey0(h_, &key);
  if (del != 0) return Fail(wfpError("FwpmSubLayerDeleteByKey0", del));
  return check("FwpmSubLayerAdd0", add());
}

void WinEngine::surveyForeignSubLayers() {
  // Without a log there is nowhere to report to, so the enumeration is skipped altogether.
  if (!opts_.log) return;
  auto subs = SubLayers();
  if (!subs) {
    opts_.log(Sprintf("windowswfp: the sublayer survey failed: %s", subs.error().message()));
    return;
  }
  for (const SubLayerSurvey& s : *subs) {
    if (s.Key == SubLayerKey() || s.Key == BootSubLayerKey()) continue;
    // An equal weight is reported too, since order between sublayers of the same weight is not
    // something our blocks can rely on.
    if (s.Weight < kBootSubLayerWeight) continue;
    opts_.log(Sprintf(
        "windowswfp: sublayer %s (%q, provider %s) has weight 0x%04x, at or above ours: a hard "
        "permit there outranks our blocks",
        s.Key.String(), s.Name, s.Provider.String(), s.Weight));
  }
}

// Renders one rule as a platform filter: conditions first, each with the value type its field
// demands, then the shape given by filterShape. Values passed by pointer live in the arena until
// FwpmFilterAdd0 returns.
base::Status WinEngine::addFilter(const Rule& r, bool persistent) {
  EngineArena arena;
  std::vector<abi::FWPM_FILTER_CONDITION0> conds;
  for (const Cond& c : r.Conds) {
    abi::FWPM_FILTER_CONDITION0 fc{};
    fc.fieldKey = c.Field.Key();
    // Flags match when all the requested bits are set, whatever other bits the packet carries. An
    // equality test would miss a packet that has an additional flag.
    fc.matchType = c.Field == kFlags ? abi::FWP_MATCH_FLAGS_ALL_SET : abi::FWP_MATCH_EQUAL;
    abi::FWP_CONDITION_VALUE0& v = fc.conditionValue;
    if (c.Field == kRemoteAddress || c.Field == kLocalAddress) {
      const base::IPAddr& a = c.Prefix.Addr();
      if (a.Is6()) {
        abi::FWP_V6_ADDR_AND_MASK m{};
        auto b = a.As16();
        // IPv6 addresses go over as 16 bytes in network order with a prefix length, unlike the
        // IPv4 form below, which takes integers and a mask.
        for (int i = 0; i < 16; ++i) m.addr[i] = b[i];
        m.prefixLength = static_cast<uint8_t>(c.Prefix.Bits());
        arena.v6.push_back(m);
        v.type = abi::FWP_V6_ADDR_MASK;
        v.v6AddrMask = &arena.v6.back();
      } else {
        auto b = a.As4();
        abi::FWP_V4_ADDR_AND_MASK m{};
        m.addr = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        int bits = c.Prefix.Bits();
        // The ends are handled apart because shifting a 32-bit value by 32 is undefined. A /24
        // shifts by 8 and gives 0xFFFFFF00, a /0 gives 0 and matches every address, and a /32
        // gives all ones.
        m.mask = bits <= 0 ? 0 : (bits >= 32 ? 0xFFFFFFFFu : (0xFFFFFFFFu << (32 - bits)));
        arena.v4.push_back(m);
        v.type = abi::FWP_V4_ADDR_MASK;
        v.v4AddrMask = &arena.v4.back();
      }
    } else if (c.Field == kProtocol) {
      v.type = abi::FWP_UINT8;
      v.uint8 = static_cast<uint8_t>(c.Num);
    } else if (c.Field == kRemotePort || c.Field == kLocalPort || c.Field == kICMPType) {
      // The ICMP type travels as 16 bits, like the ports, because the platform carries it in the
      // field it uses for the local port.
      v.type = abi::FWP_UINT16;
      v.uint16 = static_cast<uint16_t>(c.Num);
    } else if (c.Field == kLocalInterface) {
      v.type = abi::FWP_UINT64;
      // A 64-bit value is passed by pointer, unlike the smaller integers, which sit in the union
      // itself.
      v.uint64 = arena.u64(c.Num);
    } else if (c.Field == kFlags) {
      v.type = abi::FWP_UINT32;
      v.uint32 = static_cast<uint32_t>(c.Num);
    } else if (c.Field == kAppID) {
      // The bytes are copied into the arena first, and the blob then points at that copy. Both
      // must stay alive until the add call.
      arena.bytes.push_back(c.Blob);
      abi::FWP_BYTE_BLOB b{};
      b.size = static_cast<uint32_t>(c.Blob.size());
      b.data = c.Blob.empty() ? nullptr : arena.bytes.back().data();
      arena.blobs.push_back(b);
      v.type = abi::FWP_BYTE_BLOB_TYPE;
      v.byteBlob = &arena.blobs.back();
    } else {
      // An unknown field stops the rule instead of being dropped: a filter with one condition
      // fewer would match more traffic than the rule describes.
      return Fail(Errorf("windowswfp: rule %s has a condition on %s, which this engine cannot render",
                         r.ID, c.Field.String()));
    }
    conds.push_back(fc);
  }
  FilterShape shape = filterShape(r, persistent);
  // Checked before the call, so the caller gets a plain reason in place of the platform's code.
  if (dynamic_ && (shape.Persistent || shape.BootTime)) {
    return Fail(base::NewError("a dynamic session cannot add persistent or boot-time filters"));
  }
  // Moving the vector keeps the pointers inside its conditions good, since they lead to other
  // arena containers and not into the vector itself.
  arena.conds.push_back(std::move(conds));
  auto& stored = arena.conds.back();

  abi::FWPM_FILTER0 f{};
  f.filterKey = shape.Key;
  f.displayData.name = arena.text(shape.Name);
  f.displayData.description = arena.text(shape.Description);
  f.flags = (shape.Persistent ? abi::FWPM_FILTER_FLAG_PERSISTENT : 0) |
            (shape.BootTime ? abi::FWPM_FILTER_FLAG_BOOTTIME : 0);
  f.providerKey = arena.guid(ProviderKey());
  f.layerKey = shape.Layer;
  f.subLayerKey = shape.SubLayer;
  f.weight.type = abi::FWP_UINT64;
  f.weight.uint64 = arena.u64(shape.Weight);
  f.numFilterConditions = static_cast<uint32_t>(stored.size());
  f.filterCondition = stored.empty() ? nullptr : stored.data();
  f.action.type = r.Action == kPermit ? abi::FWP_ACTION_PERMIT : abi::FWP_ACTION_BLOCK;
  uint64_t id = 0;
  uint32_t rc = api_->FwpmFilterAdd0(h_, &f, nullptr, &id);
  // An existing filter with this key counts as success. Apply depends on it, because it offers the
  // kept rules again along with the new ones.
  if (rc == 0 || rc == abi::FWP_E_ALREADY_EXISTS) return base::Ok();
  return Fail(wfpError("FwpmFilterAdd0", rc));
}

base::Status WinEngine::deleteFilter(uint64_t id) {
  uint32_t rc = api_->FwpmFilterDeleteById0(h_, id);
  // A filter that is already gone meets the goal of the call, so it does not abort the surrounding
  // transaction.
  if (rc == 0 || rc == abi::FWP_E_FILTER_NOT_FOUND) return base::Ok();
  return Fail(wfpError("FwpmFilterDeleteById0", rc));
}

// Returns the filters of all providers that the session can see; listLocked narrows them down to
// ours.
base::Result<std::vector<Installed>> WinEngine::enumFilters() {
  std::vector<Installed> out;
  NUMIR_TRY_STATUS(enumAll<abi::FWPM_FILTER0>(
      api_, h_, "FwpmFilterCreateEnumHandle0", api_->FwpmFilterCreateEnumHandle0,
      "FwpmFilterEnum0", api_->FwpmFilterEnum0, "FwpmFilterDestroyEnumHandle0",
      api_->FwpmFilterDestroyEnumHandle0,
      [&](const abi::FWPM_FILTER0& f) { out.push_back(installedFrom(f)); }));
  return out;
}

base::Result<std::vector<Installed>> WinEngine::listLocked() {
  NUMIR_TRY(std::vector<Installed> all, enumFilters());
  std::vector<Installed> own;
  for (Installed& f : all) {
    // Ownership is decided by the provider key alone, not by name or sublayer. Apply and RemoveAll
    // delete from this list, so widening the test would put other programs' filters at risk.
    if (f.Provider == ProviderKey()) own.push_back(std::move(f));
  }
  return own;
}

base::Result<std::vector<Installed>> WinEngine::List() {
  NUMIR_TRY_STATUS(open_check());
  return listLocked();
}

base::Result<std::vector<Installed>> WinEngine::AllFilters() {
  NUMIR_TRY_STATUS(open_check());
  return enumFilters();
}

Applied WinEngine::Apply(const Set& set) {
  Applied out;
  // The digest and session kind are filled in before the checks, so a failed result still tells
  // which set was tried and in what kind of session.
  out.Result.Digest = set.Digest();
  out.Result.Session = SessionKind();
  if (auto st = open_check(); !st) {
    out.Err = st.error();
    return out;
  }
  if (dynamic_ && set.Meta.Persistent) {
    out.Err = base::NewError(
        "windowswfp: this is a dynamic session and the set asks for persistent objects; a "
        "dynamic session cannot install anything that outlives it");
    return out;
  }
  base::MonoTime start = clock().Monotonic();
  Diff diff;
  base::Status st = withTransaction([&]() -> base::Status {
    // An empty set needs no provider or sublayers, so it only removes. Otherwise this step must
    // precede the listing: it may delete filters while recreating a sublayer, and a list taken
    // earlier would report them as kept.
    if (!set.Rules.empty()) NUMIR_TRY_STATUS(ensureObjectsLocked(true));
    NUMIR_TRY(std::vector<Installed> own, listLocked());
    diff = Reconcile(own, set);
    // Removal comes before adding, but the commit makes both take effect together, so traffic does
    // not meet a half-replaced set.
    for (const Installed& f : diff.Remove) NUMIR_TRY_STATUS(deleteFilter(f.FilterID));
    // This walks the whole set, not just diff.Add. If two of three rules are kept, three adds are
    // made; the two whose keys are still present answer FWP_E_ALREADY_EXISTS, which addFilter
    // accepts.
    for (const Rule& r : set.Rules) {
      base::Status added = addFilter(r, set.Meta.Persistent);
      // The rule's ID is put in front so the caller can tell which rule the platform refused.
      if (!added) return Fail(Errorf("%s: %w", r.ID, added.error()));
    }
    return base::Ok();
  });
  out.Result.Elapsed = clock().Monotonic() - start;
  if (!st) {
    out.Err = st.error();
    return out;
  }
  // The counts are copied only after the commit. After a failure nothing has changed on the
  // machine, so they keep their initial values and Committed is not set.
  out.Result.Added = static_cast<int64_t>(diff.Add.size());
  out.Result.Removed = static_cast<int64_t>(diff.Remove.size());
  out.Result.Kept = static_cast<int64_t>(diff.Keep.size());
  out.Result.Committed = true;
  return out;
}

Removed WinEngine::RemoveAll() {
  Removed out;
  if (auto st = open_check(); !st) {
    out.Err = st.error();
    return out;
  }
  // Deletes in the order of dependence: filters, then the sublayers they sit in, then the provider
  // that all of them name. The reverse order would meet FWP_E_IN_USE.
  base::Status st = withTransaction([&]() -> base::Status {
    NUMIR_TRY(std::vector<Installed> own, listLocked());
    for (const Installed& f : own) {
      NUMIR_TRY_STATUS(deleteFilter(f.FilterID));
      ++out.Count;
    }
    for (const GUID& key : {SubLayerKey(), BootSubLayerKey()}) {
      uint32_t rc = api_->FwpmSubLayerDeleteByKey0(h_, &key);
      // A missing sublayer is accepted, so the call also succeeds when nothing was installed or
      // only one of the two exists.
      if (rc != 0 && rc != abi::FWP_E_SUBLAYER_NOT_FOUND && rc != abi::FWP_E_NOT_FOUND) {
        return Fail(wfpError("FwpmSubLayerDeleteByKey0", rc));
      }
    }
    const GUID key = ProviderKey();
    uint32_t rc = api_->FwpmProviderDeleteByKey0(h_, &key);
    if (rc != 0 && rc != abi::FWP_E_PROVIDER_NOT_FOUND && rc != abi::FWP_E_NOT_FOUND) {
      return Fail(wfpError("FwpmProviderDeleteByKey0", rc));
    }
    return base::Ok();
  });
  if (!st) out.Err = st.error();
  return out;
}

base::Result<std::vector<LayerInfoRead>> WinEngine::Layers() {
  NUMIR_TRY_STATUS(open_check());
  std::vector<LayerInfoRead> out;
  NUMIR_TRY_STATUS(enumAll<abi::FWPM_LAYER0>(
      api_, h_, "FwpmLayerCreateEnumHandle0", api_->FwpmLayerCreateEnumHandle0, "FwpmLayerEnum0",
      api_->FwpmLayerEnum0, "FwpmLayerDestroyEnumHandle0", api_->FwpmLayerDestroyEnumHandle0,
      [&](const abi::FWPM_LAYER0& l) {
        LayerInfoRead r;
        r.Key = l.layerKey;
        r.Name = utf16Ptr(l.displayData.name);
        r.ID = l.layerId;
        for (uint32_t i = 0; i < l.numFields && l.field != nullptr; ++i) {
          // Null field keys are skipped, so Fields can be shorter than the platform's own field
          // count.
          if (l.field[i].fieldKey != nullptr) r.Fields.push_back(*l.field[i].fieldKey);
        }
        out.push_back(std::move(r));
      }));
  return out;
}

base::Result<std::vector<SubLayerSurvey>> WinEngine::SubLayers() {
  NUMIR_TRY_STATUS(open_check());
  std::vector<SubLayerSurvey> out;
  NUMIR_TRY_STATUS(enumAll<abi::FWPM_SUBLAYER0>(
      api_, h_, "FwpmSubLayerCreateEnumHandle0", api_->FwpmSubLayerCreateEnumHandle0,
      "FwpmSubLayerEnum0", api_->FwpmSubLayerEnum0, "FwpmSubLayerDestroyEnumHandle0",
      api_->FwpmSubLayerDestroyEnumHandle0, [&](const abi::FWPM_SUBLAYER0& s) {
        SubLayerSurvey r;
        r.Key = s.subLayerKey;
        r.Name = utf16Ptr(s.displayData.name);
        // A sublayer without an owner keeps the initial Provider value rather than following a
        // null pointer.
        if (s.providerKey != nullptr) r.Provider = *s.providerKey;
        r.Weight = s.weight;
        out.push_back(std::move(r));
      }));
  return out;
}

base::Result<std::vector<ProviderSurvey>> WinEngine::Providers() {
  NUMIR_TRY_STATUS(open_check());
  std::vector<ProviderSurvey> out;
  NUMIR_TRY_STATUS(enumAll<abi::FWPM_PROVIDER0>(
      api_, h_, "FwpmProviderCreateEnumHandle0", api_->FwpmProviderCreateEnumHandle0,
      "FwpmProviderEnum0", api_->FwpmProviderEnum0, "FwpmProviderDestroyEnumHandle0",
      api_->FwpmProviderDestroyEnumHandle0, [&](const abi::FWPM_PROVIDER0& p) {
        ProviderSurvey r;
        r.Key = p.providerKey;
        r.Name = utf16Ptr(p.displayData.name);
        r.Persistent = (p.flags & abi::FWPM_PROVIDER_FLAG_PERSISTENT) != 0;
        r.Service = utf16Ptr(p.serviceName);
        out.push_back(std::move(r));
      }));
  return out;
}

base::Result<std::vector<uint8_t>> WinEngine::AppIDForFile(const std::string& path) {
  // The wide string is passed by c_str, where a zero ends it. A path with a zero inside would
  // silently ask for the ID of the shorter path before it.
  if (path.find('\0') != std::string::npos) {
    return Fail(Errorf("windowswfp: the path %q holds a zero character", path));
  }
  std::u16string w = base::UTF8ToUTF16(path);
  abi::FWP_BYTE_BLOB* blob = nullptr;
  NUMIR_TRY_STATUS(
      check("FwpmGetAppIdFromFileName0", api_->FwpmGetAppIdFromFileName0(w.c_str(), &blob)));
  std::vector<uint8_t> out;
  // The ID is copied before the platform's blob is freed. A missing blob or missing data gives an
  // empty vector with a success status, so callers that need an ID must check for empty.
  if (blob != nullptr && blob->data != nullptr) out.assign(blob->data, blob->data + blob->size);
  void* mem = blob;
  api_->FwpmFreeMemory0(&mem);
  return out;
}

}  // namespace numir::windowswfp
