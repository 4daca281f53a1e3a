// Windows security descriptors and tokens as plain records, so that the trust decisions built on
// them (who may change a program file, who serves a pipe) are portable code: the Windows side
// reads the descriptors and converts them to SDDL, tests write them as SDDL from what a stock
// system shows. docs/security.md names the facts each decision rests on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::winsec {

// Security identifiers in their string form.
inline constexpr std::string_view kSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kUsers = "S-1-5-32-545";
inline constexpr std::string_view kAuthenticatedUsers = "S-1-5-11";
inline constexpr std::string_view kInteractive = "S-1-5-4";
inline constexpr std::string_view kNetwork = "S-1-5-2";
inline constexpr std::string_view kEveryone = "S-1-1-0";
inline constexpr std::string_view kCreatorOwner = "S-1-3-0";
inline constexpr std::string_view kAllAppPackages = "S-1-15-2-1";
inline constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Access mask bits (winnt.h), file meanings where they differ by object.
inline constexpr uint32_t kReadData = 0x1;        // list a folder
inline constexpr uint32_t kWriteData = 0x2;       // add a file to a folder
inline constexpr uint32_t kAppendData = 0x4;      // add a subfolder; a pipe's new instance
inline constexpr uint32_t kWriteEA = 0x10;
inline constexpr uint32_t kDeleteChild = 0x40;
inline constexpr uint32_t kWriteAttributes = 0x100;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kReadControl = 0x20000;
inline constexpr uint32_t kWriteDAC = 0x40000;
inline constexpr uint32_t kWriteOwner = 0x80000;
inline constexpr uint32_t kSynchronize = 0x100000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kFileAll = 0x1f01ff;
inline constexpr uint32_t kTokenQuery = 0x8;

// ACE flags.
inline constexpr uint8_t kObjectInherit = 0x1;
inline constexpr uint8_t kContainerInherit = 0x2;
inline constexpr uint8_t kNoPropagate = 0x4;
inline constexpr uint8_t kInheritOnly = 0x8;
inline constexpr uint8_t kInherited = 0x10;

enum class AceType { kAllow, kDeny };

struct Ace {
  AceType type = AceType::kAllow;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;
  bool operator==(const Ace&) const = default;
};

struct Descriptor {
  std::string owner;  // empty: none given
  std::string group;
  bool dacl_present = false;  // absent: a null DACL, which grants everyone everything
  bool dacl_protected = false;
  std::vector<Ace> dacl;
};

// SDDL as ConvertSecurityDescriptorToStringSecurityDescriptorW writes it and as the fixtures are
// written: owner, group and DACL with allow and deny entries; a SACL is skipped. Any other entry
// type is an error, so that nothing unknown is taken as harmless.
base::Result<Descriptor> ParseSDDL(std::string_view sddl);

// How the generic bits map for an object type.
struct GenericMapping {
  uint32_t read, write, execute, all;
};
inline constexpr GenericMapping kFileMapping{0x120089, 0x120116, 0x1200a0, 0x1f01ff};
inline constexpr GenericMapping kTokenMapping{0x20008, 0x200e0, 0x20000, 0xf01ff};
uint32_t MapGeneric(uint32_t mask, const GenericMapping& m);

// The descriptor a new child gets from its parent's inheritable entries when it is created
// without one of its own (an explicit DACL-less create, as a program's installer makes it): a
// folder takes CI entries (and OI ones as inherit-only, unless no-propagate), a file OI ones;
// CREATOR OWNER becomes the child's owner, and generic bits of effective entries are mapped.
Descriptor Inherit(const Descriptor& parent, bool container, std::string_view owner);

// A token as the access check sees it.
inline constexpr uint32_t kGroupEnabled = 0x4;
inline constexpr uint32_t kGroupOwner = 0x8;
inline constexpr uint32_t kGroupDenyOnly = 0x10;
struct Group {
  std::string sid;
  uint32_t attributes = kGroupEnabled;
};
struct Token {
  std::string user;
  std::vector<Group> groups;
  bool elevated = false;
};

// The rights of desired (generic bits mapped) that the token is granted on the descriptor, in
// the order Windows evaluates the DACL: deny entries match enabled and deny-only groups, allow
// entries enabled ones, the owner is granted read-control and write-DAC, inherit-only entries do
// not apply. Privileges and integrity levels are not modelled.
uint32_t GrantedAccess(const Descriptor& d, const Token& t, uint32_t desired, const GenericMapping& m);
inline bool AccessAllowed(const Descriptor& d, const Token& t, uint32_t desired, const GenericMapping& m) {
  uint32_t want = MapGeneric(desired, m);
  return want != 0 && GrantedAccess(d, t, want, m) == want;
}

// Whether the token may name sid as the owner of an object it creates or takes: its own user, or
// an enabled group that carries the owner attribute (an elevated administrator's
// Administrators). SeRestorePrivilege, which lets a holder name anyone, is not modelled: only
// administrators hold it.
bool CanOwn(const Token& t, std::string_view sid);

// The stock tokens of an interactive desktop session: a standard user, and an administrator
// before elevation (the Administrators group deny-only) and after it.
Token StandardUser(std::string_view user_sid);
Token FilteredAdmin(std::string_view user_sid);
Token ElevatedAdmin(std::string_view user_sid);

}  // namespace numir::winsec

namespace numir::winsec {

// Accounts that may change what the system itself runs: LocalSystem, the Administrators and
// TrustedInstaller.
bool IsAdminAccount(std::string_view sid);

// One level of a program file's path, the file first, then its folder, then every folder above
// it to the root, each with the descriptor the system holds for it.
struct PathLevel {
  std::string path;
  Descriptor sd;
};
// Rights that let an account replace what is below a folder above the program's own: delete or
// rename it, delete its children, or take over its access list.
inline constexpr uint32_t kAncestorRights =
    kDelete | kDeleteChild | kWriteDAC | kWriteOwner | kGenericWrite | kGenericAll;
// On the program's folder and the file also adding (a library planted beside the program) and
// writing.
inline constexpr uint32_t kProgramRights = kAncestorRights | kWriteData | kAppendData;
// Refuses the chain when an account other than the administrative ones owns a level, or an
// allow entry that applies to the level itself grants such an account one of the rights above.
// Deny entries are not credited (a refusal then costs an install, never the machine).
base::Status ProgramIsProtected(const std::vector<PathLevel>& chain);

}  // namespace numir::winsec
