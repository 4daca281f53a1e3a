// Our own copies of the management records of the filtering platform, laid out as the
// platform publishes them (the Windows build checks each size and offset against the SDK's
// headers), and the table of the fwpuclnt functions the engine calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/windowswfp/guid.h"

#if defined(_WIN32) && !defined(_WIN64)
#error "the filtering platform records are mirrored for 64-bit Windows only"
#endif

namespace numir::windowswfp::abi {

// The records below embed GUIDs by value, so their offsets rest on this size and alignment. With
// alignment 4, a GUID can follow a 32-bit field without padding, as in FWPM_ACTION0.
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);

// Points at its bytes and does not own them. The buffer must stay alive as long as the record is
// in use, and size counts bytes.
struct FWP_BYTE_BLOB {
  uint32_t size;
  uint8_t* data;
};

struct FWP_V4_ADDR_AND_MASK {
  uint32_t addr;
  uint32_t mask;
};

// Takes a prefix length instead of a mask. With byte members alone it is 17 bytes long and has no
// padding.
struct FWP_V6_ADDR_AND_MASK {
  uint8_t addr[16];
  uint8_t prefixLength;
};

// FWP_VALUE0 and FWP_CONDITION_VALUE0 share one layout: a type and a pointer-sized union.
struct FWP_VALUE0 {
  // Tells which union member is valid; reading another one misreads the value. The union holds
  // pointers, so it starts at offset 8 and the record takes 16 bytes.
  uint32_t type;
  union {
    uint8_t uint8;
    uint16_t uint16;
    uint32_t uint32;
    // A 64-bit number is passed by pointer, unlike the smaller ones, so the variable behind it
    // must outlive the call that reads the record.
    uint64_t* uint64;
    FWP_BYTE_BLOB* byteBlob;
    char16_t* unicodeString;
    void* any;
  };
};

struct FWP_CONDITION_VALUE0 {
  uint32_t type;
  union {
    uint8_t uint8;
    uint16_t uint16;
    uint32_t uint32;
    uint64_t* uint64;
    FWP_BYTE_BLOB* byteBlob;
    // Address conditions also go by pointer, and the pointed-to record has to live as long as the
    // condition does.
    FWP_V4_ADDR_AND_MASK* v4AddrMask;
    FWP_V6_ADDR_AND_MASK* v6AddrMask;
    void* any;
  };
};

// The text is UTF-16. char16_t is 16 bits wide on Windows and elsewhere, while wchar_t is wider on
// many other platforms and would not fit the record.
struct FWPM_DISPLAY_DATA0 {
  char16_t* name;
  char16_t* description;
};

struct FWPM_SESSION0 {
  GUID sessionKey;
  FWPM_DISPLAY_DATA0 displayData;
  // With FWPM_SESSION_FLAG_DYNAMIC set, the platform removes the objects added in the session when
  // the session ends.
  uint32_t flags;
  uint32_t txnWaitTimeoutInMSec;
  uint32_t processId;
  void* sid;
  char16_t* username;
  // A 32-bit integer, as the Windows BOOL is; a one-byte C++ bool would not match the field.
  int32_t kernelMode;
};

struct FWPM_PROVIDER0 {
  GUID providerKey;
  FWPM_DISPLAY_DATA0 displayData;
  uint32_t flags;
  FWP_BYTE_BLOB providerData;
  char16_t* serviceName;
};

struct FWPM_SUBLAYER0 {
  GUID subLayerKey;
  FWPM_DISPLAY_DATA0 displayData;
  // 16 bits wide here, while the provider, filter and layer records use 32. The pointer after it
  // still lands at offset 40.
  uint16_t flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  uint16_t weight;
};

// Filters point at a contiguous array of these, so the stride matters: 16 for the key, 4 for the
// match type, 4 of padding and 16 for the value make 40 bytes.
struct FWPM_FILTER_CONDITION0 {
  GUID fieldKey;
  uint32_t matchType;
  FWP_CONDITION_VALUE0 conditionValue;
};

struct FWPM_ACTION0 {
  uint32_t type;
  GUID filterType;  // or the callout key
};

struct FWPM_FILTER0 {
  GUID filterKey;
  FWPM_DISPLAY_DATA0 displayData;
  uint32_t flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  GUID layerKey;
  GUID subLayerKey;
  FWP_VALUE0 weight;
  // Must equal the number of elements behind filterCondition, since the array carries no length of
  // its own.
  uint32_t numFilterConditions;
  FWPM_FILTER_CONDITION0* filterCondition;
  FWPM_ACTION0 action;
  // The 64-bit member gives the union 8-byte alignment. The action ends at offset 148, so the
  // union starts at 152; a byte array alone would start at 148 and take the padding away.
  union {
    uint64_t rawContext;
    uint8_t providerContextKey[16];  // a GUID; raw here so the union stays trivial
  };
  GUID* reserved;
  // The platform's run-time number for the filter, the one FwpmFilterDeleteById0 takes, as opposed
  // to the caller's filterKey.
  uint64_t filterId;
  FWP_VALUE0 effectiveWeight;
};

struct FWPM_FIELD0 {
  GUID* fieldKey;
  uint32_t type;
  uint32_t dataType;
};

struct FWPM_LAYER0 {
  GUID layerKey;
  FWPM_DISPLAY_DATA0 displayData;
  uint32_t flags;
  // Gives the length of the array that field points at.
  uint32_t numFields;
  FWPM_FIELD0* field;
  GUID defaultSubLayerKey;
  uint16_t layerId;
};

// The names the engine uses for the condition records.
using fwpmFilterCondition0 = FWPM_FILTER_CONDITION0;
using fwpConditionValue0 = FWP_CONDITION_VALUE0;
using fwpByteBlob = FWP_BYTE_BLOB;
using fwpV4AddrAndMask = FWP_V4_ADDR_AND_MASK;
using fwpV6AddrAndMask = FWP_V6_ADDR_AND_MASK;

// Data types (FWP_DATA_TYPE).
inline constexpr uint32_t FWP_EMPTY = 0;
inline constexpr uint32_t FWP_UINT8 = 1;
inline constexpr uint32_t FWP_UINT16 = 2;
inline constexpr uint32_t FWP_UINT32 = 3;
inline constexpr uint32_t FWP_UINT64 = 4;
// Has the suffix _TYPE because FWP_BYTE_BLOB is already the name of the record.
inline constexpr uint32_t FWP_BYTE_BLOB_TYPE = 12;
inline constexpr uint32_t FWP_V4_ADDR_MASK = 0x100;
inline constexpr uint32_t FWP_V6_ADDR_MASK = 0x101;

// Match types (FWP_MATCH_TYPE).
inline constexpr uint32_t FWP_MATCH_EQUAL = 0;
inline constexpr uint32_t FWP_MATCH_FLAGS_ALL_SET = 6;

// Action types.
inline constexpr uint32_t FWP_ACTION_FLAG_TERMINATING = 0x1000;
// Works out to 0x1001, and permit to 0x1002: the low bits tell the two apart and the shared bit
// marks both as final decisions.
inline constexpr uint32_t FWP_ACTION_BLOCK = 0x1 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_PERMIT = 0x2 | FWP_ACTION_FLAG_TERMINATING;

// Object flags.
inline constexpr uint32_t FWPM_SESSION_FLAG_DYNAMIC = 0x1;
inline constexpr uint32_t FWPM_PROVIDER_FLAG_PERSISTENT = 0x1;
// Declared 16 bits wide to match the flags field of FWPM_SUBLAYER0.
inline constexpr uint16_t FWPM_SUBLAYER_FLAG_PERSISTENT = 0x1;
inline constexpr uint32_t FWPM_FILTER_FLAG_PERSISTENT = 0x1;
inline constexpr uint32_t FWPM_FILTER_FLAG_BOOTTIME = 0x2;
inline constexpr uint32_t FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT = 0x8;

inline constexpr uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;

// Result codes the engine tells apart.
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidParameter = 87;
// The codes from here on have the top bit set, so they must be compared as unsigned 32-bit values,
// the type the functions return.
inline constexpr uint32_t FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr uint32_t FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr uint32_t FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr uint32_t FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr uint32_t FWP_E_NOT_FOUND = 0x80320008;
inline constexpr uint32_t FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr uint32_t FWP_E_IN_USE = 0x8032000A;
inline constexpr uint32_t FWP_E_DYNAMIC_SESSION_IN_PROGRESS = 0x8032000B;
inline constexpr uint32_t FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr uint32_t FWP_E_TXN_IN_PROGRESS = 0x8032000E;
inline constexpr uint32_t FWP_E_TXN_ABORTED = 0x8032000F;
inline constexpr uint32_t FWP_E_SESSION_ABORTED = 0x80320010;
inline constexpr uint32_t FWP_E_INCOMPATIBLE_TXN = 0x80320011;
inline constexpr uint32_t FWP_E_TIMEOUT = 0x80320012;
inline constexpr uint32_t FWP_E_TYPE_MISMATCH = 0x80320019;
inline constexpr uint32_t FWP_E_NOT_PERMITTED = 0x8032001B;

// The fwpuclnt functions, as one table. On 64-bit Windows there is a single calling
// convention, so plain function pointers match the exports.
struct FwpApi {
  // Stores the handle that the other calls take as engine; it is given back through
  // FwpmEngineClose0.
  uint32_t (*FwpmEngineOpen0)(const char16_t* server, uint32_t authn, void* identity,
                              const FWPM_SESSION0* session, void** engine);
  uint32_t (*FwpmEngineClose0)(void* engine);
  // Changes made after this take effect together on commit, or are dropped on abort.
  uint32_t (*FwpmTransactionBegin0)(void* engine, uint32_t flags);
  uint32_t (*FwpmTransactionCommit0)(void* engine);
  uint32_t (*FwpmTransactionAbort0)(void* engine);
  uint32_t (*FwpmProviderAdd0)(void* engine, const FWPM_PROVIDER0* p, void* sd);
  uint32_t (*FwpmProviderGetByKey0)(void* engine, const GUID* key, FWPM_PROVIDER0** out);
  uint32_t (*FwpmProviderDeleteByKey0)(void* engine, const GUID* key);
  // A provider the sublayer refers to must be added first, and a sublayer must exist before
  // filters are put in it. Deletion runs the other way round.
  uint32_t (*FwpmSubLayerAdd0)(void* engine, const FWPM_SUBLAYER0* s, void* sd);
  uint32_t (*FwpmSubLayerDeleteByKey0)(void* engine, const GUID* key);
  uint32_t (*FwpmFilterAdd0)(void* engine, const FWPM_FILTER0* f, void* sd, uint64_t* id);
  uint32_t (*FwpmFilterDeleteById0)(void* engine, uint64_t id);
  uint32_t (*FwpmFilterCreateEnumHandle0)(void* engine, const void* tmpl, void** e);
  // Yields one array of record pointers, hence the three levels. The count in got may be below n,
  // and zero means nothing is left.
  uint32_t (*FwpmFilterEnum0)(void* engine, void* e, uint32_t n, FWPM_FILTER0*** entries,
                              uint32_t* got);
  uint32_t (*FwpmFilterDestroyEnumHandle0)(void* engine, void* e);
  uint32_t (*FwpmLayerCreateEnumHandle0)(void* engine, const void* tmpl, void** e);
  uint32_t (*FwpmLayerEnum0)(void* engine, void* e, uint32_t n, FWPM_LAYER0*** entries,
                             uint32_t* got);
  uint32_t (*FwpmLayerDestroyEnumHandle0)(void* engine, void* e);
  uint32_t (*FwpmSubLayerCreateEnumHandle0)(void* engine, const void* tmpl, void** e);
  uint32_t (*FwpmSubLayerEnum0)(void* engine, void* e, uint32_t n, FWPM_SUBLAYER0*** entries,
                                uint32_t* got);
  uint32_t (*FwpmSubLayerDestroyEnumHandle0)(void* engine, void* e);
  uint32_t (*FwpmProviderCreateEnumHandle0)(void* engine, const void* tmpl, void** e);
  uint32_t (*FwpmProviderEnum0)(void* engine, void* e, uint32_t n, FWPM_PROVIDER0*** entries,
                                uint32_t* got);
  uint32_t (*FwpmProviderDestroyEnumHandle0)(void* engine, void* e);
  // Releases memory the platform handed out, such as enumeration arrays, a fetched provider or an
  // application ID blob. It takes the address of the caller's pointer, not the pointer itself.
  void (*FwpmFreeMemory0)(void** p);
  uint32_t (*FwpmGetAppIdFromFileName0)(const char16_t* file, FWP_BYTE_BLOB** out);
};

}  // namespace numir::windowswfp::abi
