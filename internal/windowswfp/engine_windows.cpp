// Our headers come first: the SDK defines several of the platform's constant names as macros.
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/windowsdll/windowsdll.h"
#include "internal/windowswfp/engine.h"

namespace numir::windowswfp::engine_consts {
// Copies taken while the names are still plain constants. Once the SDK headers are in, a macro
// such as FWP_ACTION_BLOCK would be expanded after "abi::" and the expression would no longer
// compile; the checks below use these copies instead.
constexpr uint32_t kActionBlock = abi::FWP_ACTION_BLOCK;
constexpr uint32_t kActionPermit = abi::FWP_ACTION_PERMIT;
constexpr uint32_t kSessionDynamic = abi::FWPM_SESSION_FLAG_DYNAMIC;
constexpr uint32_t kProviderPersistent = abi::FWPM_PROVIDER_FLAG_PERSISTENT;
constexpr uint32_t kSubLayerPersistent = abi::FWPM_SUBLAYER_FLAG_PERSISTENT;
constexpr uint32_t kFilterPersistent = abi::FWPM_FILTER_FLAG_PERSISTENT;
constexpr uint32_t kFilterBoot = abi::FWPM_FILTER_FLAG_BOOTTIME;
constexpr uint32_t kFilterClearActionRight = abi::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
constexpr uint32_t kAlreadyExists = abi::FWP_E_ALREADY_EXISTS;
}  // namespace numir::windowswfp::engine_consts

#include <windows.h>
#include <fwpmu.h>

#include <cstddef>
#include <mutex>

namespace numir::windowswfp {

// Our mirrors must be the SDK's records, field for field.
#define NUMIR_SAME_RECORD(ours, theirs) \
  static_assert(sizeof(abi::ours) == sizeof(::theirs) && alignof(abi::ours) == alignof(::theirs))
// Equal size and alignment would not reveal two swapped fields of the same width, so offsets are
// compared too. The field needs the same name on both sides.
#define NUMIR_SAME_FIELD(ours, theirs, field) \
  static_assert(offsetof(abi::ours, field) == offsetof(::theirs, field))

NUMIR_SAME_RECORD(FWP_BYTE_BLOB, FWP_BYTE_BLOB);
NUMIR_SAME_FIELD(FWP_BYTE_BLOB, FWP_BYTE_BLOB, data);
NUMIR_SAME_RECORD(FWP_V4_ADDR_AND_MASK, FWP_V4_ADDR_AND_MASK);
NUMIR_SAME_FIELD(FWP_V4_ADDR_AND_MASK, FWP_V4_ADDR_AND_MASK, mask);
NUMIR_SAME_RECORD(FWP_V6_ADDR_AND_MASK, FWP_V6_ADDR_AND_MASK);
NUMIR_SAME_FIELD(FWP_V6_ADDR_AND_MASK, FWP_V6_ADDR_AND_MASK, prefixLength);
// The value records are a type tag followed by a union. All members of a union start at the same
// offset, so checking uint64 fixes the place of the others.
NUMIR_SAME_RECORD(FWP_VALUE0, FWP_VALUE0);
NUMIR_SAME_FIELD(FWP_VALUE0, FWP_VALUE0, uint64);
NUMIR_SAME_RECORD(FWP_CONDITION_VALUE0, FWP_CONDITION_VALUE0);
NUMIR_SAME_FIELD(FWP_CONDITION_VALUE0, FWP_CONDITION_VALUE0, uint64);
NUMIR_SAME_RECORD(FWPM_DISPLAY_DATA0, FWPM_DISPLAY_DATA0);
NUMIR_SAME_FIELD(FWPM_DISPLAY_DATA0, FWPM_DISPLAY_DATA0, description);
NUMIR_SAME_RECORD(FWPM_SESSION0, FWPM_SESSION0);
NUMIR_SAME_FIELD(FWPM_SESSION0, FWPM_SESSION0, displayData);
NUMIR_SAME_FIELD(FWPM_SESSION0, FWPM_SESSION0, flags);
NUMIR_SAME_FIELD(FWPM_SESSION0, FWPM_SESSION0, txnWaitTimeoutInMSec);
NUMIR_SAME_FIELD(FWPM_SESSION0, FWPM_SESSION0, processId);
NUMIR_SAME_FIELD(FWPM_SESSION0, FWPM_SESSION0, sid);
NUMIR_SAME_FIELD(FWPM_SESSION0, FWPM_SESSION0, username);
NUMIR_SAME_FIELD(FWPM_SESSION0, FWPM_SESSION0, kernelMode);
NUMIR_SAME_RECORD(FWPM_PROVIDER0, FWPM_PROVIDER0);
NUMIR_SAME_FIELD(FWPM_PROVIDER0, FWPM_PROVIDER0, displayData);
NUMIR_SAME_FIELD(FWPM_PROVIDER0, FWPM_PROVIDER0, flags);
NUMIR_SAME_FIELD(FWPM_PROVIDER0, FWPM_PROVIDER0, providerData);
NUMIR_SAME_FIELD(FWPM_PROVIDER0, FWPM_PROVIDER0, serviceName);
NUMIR_SAME_RECORD(FWPM_SUBLAYER0, FWPM_SUBLAYER0);
NUMIR_SAME_FIELD(FWPM_SUBLAYER0, FWPM_SUBLAYER0, displayData);
NUMIR_SAME_FIELD(FWPM_SUBLAYER0, FWPM_SUBLAYER0, flags);
NUMIR_SAME_FIELD(FWPM_SUBLAYER0, FWPM_SUBLAYER0, providerKey);
NUMIR_SAME_FIELD(FWPM_SUBLAYER0, FWPM_SUBLAYER0, providerData);
NUMIR_SAME_FIELD(FWPM_SUBLAYER0, FWPM_SUBLAYER0, weight);
NUMIR_SAME_RECORD(FWPM_FILTER_CONDITION0, FWPM_FILTER_CONDITION0);
NUMIR_SAME_FIELD(FWPM_FILTER_CONDITION0, FWPM_FILTER_CONDITION0, matchType);
NUMIR_SAME_FIELD(FWPM_FILTER_CONDITION0, FWPM_FILTER_CONDITION0, conditionValue);
NUMIR_SAME_RECORD(FWPM_ACTION0, FWPM_ACTION0);
NUMIR_SAME_FIELD(FWPM_ACTION0, FWPM_ACTION0, filterType);
// This record is passed in when a filter is added and read back when filters are listed, so a
// shifted field would corrupt both directions.
NUMIR_SAME_RECORD(FWPM_FILTER0, FWPM_FILTER0);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, displayData);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, flags);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, providerKey);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, providerData);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, layerKey);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, subLayerKey);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, weight);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, numFilterConditions);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, filterCondition);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, action);
// In the SDK this is one arm of a union with the larger providerContextKey. Were the union sized
// for the integer alone, reserved and the fields after it would sit too early.
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, rawContext);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, reserved);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, filterId);
NUMIR_SAME_FIELD(FWPM_FILTER0, FWPM_FILTER0, effectiveWeight);
NUMIR_SAME_RECORD(FWPM_FIELD0, FWPM_FIELD0);
NUMIR_SAME_FIELD(FWPM_FIELD0, FWPM_FIELD0, type);
NUMIR_SAME_FIELD(FWPM_FIELD0, FWPM_FIELD0, dataType);
NUMIR_SAME_RECORD(FWPM_LAYER0, FWPM_LAYER0);
NUMIR_SAME_FIELD(FWPM_LAYER0, FWPM_LAYER0, displayData);
NUMIR_SAME_FIELD(FWPM_LAYER0, FWPM_LAYER0, flags);
NUMIR_SAME_FIELD(FWPM_LAYER0, FWPM_LAYER0, numFields);
NUMIR_SAME_FIELD(FWPM_LAYER0, FWPM_LAYER0, field);
NUMIR_SAME_FIELD(FWPM_LAYER0, FWPM_LAYER0, defaultSubLayerKey);
NUMIR_SAME_FIELD(FWPM_LAYER0, FWPM_LAYER0, layerId);
// These are enumerators in the SDK, so "::" can name them. The actions below are macros and have
// to be written without it.
static_assert(abi::FWP_V4_ADDR_MASK == ::FWP_V4_ADDR_MASK && abi::FWP_V6_ADDR_MASK == ::FWP_V6_ADDR_MASK);
static_assert(abi::FWP_BYTE_BLOB_TYPE == ::FWP_BYTE_BLOB_TYPE && abi::FWP_UINT64 == ::FWP_UINT64);
static_assert(abi::FWP_MATCH_FLAGS_ALL_SET == ::FWP_MATCH_FLAGS_ALL_SET);
static_assert(engine_consts::kActionBlock == FWP_ACTION_BLOCK &&
              engine_consts::kActionPermit == FWP_ACTION_PERMIT);
// The object flags are missing from the cross toolchain's headers; where a header has them,
// they must agree.
#ifdef FWPM_SESSION_FLAG_DYNAMIC
static_assert(engine_consts::kSessionDynamic == FWPM_SESSION_FLAG_DYNAMIC);
#endif
#ifdef FWPM_PROVIDER_FLAG_PERSISTENT
static_assert(engine_consts::kProviderPersistent == FWPM_PROVIDER_FLAG_PERSISTENT);
#endif
#ifdef FWPM_SUBLAYER_FLAG_PERSISTENT
static_assert(engine_consts::kSubLayerPersistent == FWPM_SUBLAYER_FLAG_PERSISTENT);
#endif
#ifdef FWPM_FILTER_FLAG_PERSISTENT
// The boot-time flag has no guard of its own and is checked where the persistent flag is defined.
static_assert(engine_consts::kFilterPersistent == FWPM_FILTER_FLAG_PERSISTENT &&
              engine_consts::kFilterBoot == FWPM_FILTER_FLAG_BOOTTIME);
#endif
#ifdef FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
static_assert(engine_consts::kFilterClearActionRight == FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT);
#endif
#ifdef FWP_E_ALREADY_EXISTS
// The SDK's code is a signed HRESULT, negative for failures such as 0x80320009; the cast brings
// both sides to the same unsigned type.
static_assert(engine_consts::kAlreadyExists == static_cast<uint32_t>(FWP_E_ALREADY_EXISTS));
#endif

#undef NUMIR_SAME_RECORD
#undef NUMIR_SAME_FIELD

namespace {

// The functions may be used when missing is empty; otherwise at least one slot in api is null.
struct PlatformTable {
  abi::FwpApi api{};
  std::string missing;  // the first function that could not be found
};

// The function type is deduced from the slot, so each pointer is cast to the signature its table
// entry declares.
template <class Fn>
void resolveInto(const windowsdll::Dll& dll, const char* name, Fn*& slot, std::string& missing) {
  slot = reinterpret_cast<Fn*>(dll.Proc(name));
  // Later failures do not overwrite the name: if both FwpmFilterAdd0 and FwpmFreeMemory0 were
  // absent, FwpmFilterAdd0, resolved first, would be reported.
  if (slot == nullptr && missing.empty()) missing = name;
}

const PlatformTable& platformTable() {
  // Built on the first call, and the language makes concurrent first callers wait for it. The
  // outcome is kept for the life of the process, a failed lookup included.
  static const PlatformTable t = [] {
    PlatformTable p;
    windowsdll::Dll dll = windowsdll::Sys("fwpuclnt.dll");
    abi::FwpApi& a = p.api;
    std::string& m = p.missing;
// The exported name and the table member come from one token, so a function cannot land in
// another's slot.
#define NUMIR_RESOLVE(fn) resolveInto(dll, #fn, a.fn, m)
    NUMIR_RESOLVE(FwpmEngineOpen0);
    NUMIR_RESOLVE(FwpmEngineClose0);
    NUMIR_RESOLVE(FwpmTransactionBegin0);
    NUMIR_RESOLVE(FwpmTransactionCommit0);
    NUMIR_RESOLVE(FwpmTransactionAbort0);
    NUMIR_RESOLVE(FwpmProviderAdd0);
    NUMIR_RESOLVE(FwpmProviderGetByKey0);
    NUMIR_RESOLVE(FwpmProviderDeleteByKey0);
    NUMIR_RESOLVE(FwpmSubLayerAdd0);
    NUMIR_RESOLVE(FwpmSubLayerDeleteByKey0);
    NUMIR_RESOLVE(FwpmFilterAdd0);
    NUMIR_RESOLVE(FwpmFilterDeleteById0);
    NUMIR_RESOLVE(FwpmFilterCreateEnumHandle0);
    NUMIR_RESOLVE(FwpmFilterEnum0);
    NUMIR_RESOLVE(FwpmFilterDestroyEnumHandle0);
    NUMIR_RESOLVE(FwpmLayerCreateEnumHandle0);
    NUMIR_RESOLVE(FwpmLayerEnum0);
    NUMIR_RESOLVE(FwpmLayerDestroyEnumHandle0);
    NUMIR_RESOLVE(FwpmSubLayerCreateEnumHandle0);
    NUMIR_RESOLVE(FwpmSubLayerEnum0);
    NUMIR_RESOLVE(FwpmSubLayerDestroyEnumHandle0);
    NUMIR_RESOLVE(FwpmProviderCreateEnumHandle0);
    NUMIR_RESOLVE(FwpmProviderEnum0);
    NUMIR_RESOLVE(FwpmProviderDestroyEnumHandle0);
    NUMIR_RESOLVE(FwpmFreeMemory0);
    NUMIR_RESOLVE(FwpmGetAppIdFromFileName0);
#undef NUMIR_RESOLVE
    return p;
  }();
  return t;
}

}  // namespace

base::Result<const abi::FwpApi*> PlatformApi() {
  const PlatformTable& t = platformTable();
  // A single missing function withholds the whole table, so whoever receives it need not test the
  // slots one by one.
  if (!t.missing.empty()) {
    return base::Fail(base::Errorf("windowswfp: %s cannot be found in %s", t.missing,
                                   windowsdll::Sys("fwpuclnt.dll").Path()));
  }
  // Points into the static table, so it stays valid after the return and nobody has to free it.
  return &t.api;
}

std::string platformMessage(uint32_t code) {
  wchar_t* buf = nullptr;
  // With the allocate flag the system stores the address of a new buffer in buf, hence the cast of
  // its address. Ignoring inserts leaves markers such as %1 as they are, since no arguments are
  // supplied for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) {
    // Filtering platform codes live in fwpuclnt's own message table.
    HMODULE mod = GetModuleHandleW(L"fwpuclnt.dll");
    // GetModuleHandleW finds the library if it is already loaded but does not load it, so this can
    // be null; the plain number is used then.
    if (mod != nullptr) {
      n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    }
  }
  if (n == 0 || buf == nullptr) return base::Sprintf("error %d", code);
  // The length n leaves out the terminating zero. The text is copied first, because the buffer is
  // released on the next line.
  std::u16string w(reinterpret_cast<const char16_t*>(buf), n);
  LocalFree(buf);
  // System messages usually end in a full stop and a line break, and wfpError puts the text in
  // mid-sentence. "Access is denied.\r\n" becomes "Access is denied".
  while (!w.empty() && (w.back() == u'\n' || w.back() == u'\r' || w.back() == u' ' ||
                        w.back() == u'.')) {
    w.pop_back();
  }
  return base::UTF16ToUTF8(w);
}

}  // namespace numir::windowswfp
