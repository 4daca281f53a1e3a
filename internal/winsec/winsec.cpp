/*
 * Turns SDDL text into descriptors and answers access questions on them without calling the
 * system. ParseSDDL cuts the text into sections and entries, resolving two-letter codes through
 * the tables below. Inherit derives a child's descriptor from its parent's, GrantedAccess weighs a
 * token against an access list, and ProgramIsProtected walks a path level by level looking for a
 * grant to a non-administrative account. Accounts are compared as plain strings, so both sides
 * must hold the S-1-... form that sidOf produces. Nothing here keeps mutable state between calls.
 */
#include "internal/winsec/winsec.h"

#include <cstdlib>

#include "internal/base/format.h"

namespace numir::winsec {

namespace {

struct Alias {
  std::string_view code, sid;
};
// Account codes, valid only in the owner, group and sixth entry field. RC and WD also occur in
// kRights with another meaning, so the two tables cannot be merged.
constexpr Alias kSidAliases[] = {
    {"SY", kSystem},           {"BA", kAdministrators},   {"BU", kUsers},         {"AU", kAuthenticatedUsers},
    {"IU", kInteractive},      {"NU", kNetwork},          {"WD", kEveryone},      {"CO", kCreatorOwner},
    {"CG", "S-1-3-1"},         {"OW", "S-1-3-4"},         {"AC", kAllAppPackages}, {"AN", "S-1-5-7"},
    {"BG", "S-1-5-32-546"},    {"PU", "S-1-5-32-547"},    {"BO", "S-1-5-32-551"}, {"SO", "S-1-5-32-549"},
    {"LS", "S-1-5-19"},        {"NS", "S-1-5-20"},        {"PS", "S-1-5-10"},     {"RC", "S-1-5-12"},
    {"SU", "S-1-5-6"},         {"RD", "S-1-5-32-555"},    {"WR", "S-1-5-33"},
};

struct Right {
  std::string_view code;
  uint32_t mask;
};
constexpr Right kRights[] = {
    {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"RC", kReadControl}, {"SD", kDelete}, {"WD", kWriteDAC}, {"WO", kWriteOwner},
    {"FA", 0x1f01ff}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200a0},
    {"KA", 0xf003f}, {"KR", 0x20019}, {"KW", 0x20006}, {"KX", 0x20019},
    {"CC", 0x1}, {"DC", 0x2}, {"LC", 0x4}, {"SW", 0x8}, {"RP", 0x10}, {"WP", 0x20},
    {"DT", 0x40}, {"LO", 0x80}, {"CR", 0x100},
};

base::Error sddlError(std::string_view sddl, std::string_view what) {
  return base::Errorf("winsec: the descriptor %q cannot be read: %s", sddl, what);
}

// An alias this table does not know (a machine-relative one such as LA) stays as written: it
// then matches no well-known account, which every decision here counts as untrusted.
std::string sidOf(std::string_view text) {
  for (const auto& a : kSidAliases) {
    if (a.code == text) return std::string(a.sid);
  }
  return std::string(text);
}

// Reads a mask written either as hexadecimal or as a run of two-letter codes ORed together: "GXGR"
// gives 0x20000000 | 0x80000000 = 0xa0000000. Generic bits stay unmapped, since the object type is
// not known yet. Empty text gives a mask of 0.
base::Result<uint32_t> rightsOf(std::string_view text, std::string_view sddl) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::string hex(text.substr(2));
    char* end = nullptr;
    unsigned long v = std::strtoul(hex.c_str(), &end, 16);
    // A bare "0x" needs the empty check: strtoul stops at the terminator there, which looks like a
    // complete parse.
    if (hex.empty() || *end != '\0') return base::Fail(sddlError(sddl, "an access mask is not hexadecimal"));
    return static_cast<uint32_t>(v);
  }
  if (text.size() % 2 != 0) return base::Fail(sddlError(sddl, "an access right is not a two-letter code"));
  uint32_t mask = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view code = text.substr(i, 2);
    bool found = false;
    for (const auto& r : kRights) {
      if (r.code == code) {
        mask |= r.mask;
        found = true;
      }
    }
    if (!found) return base::Fail(sddlError(sddl, base::Sprintf("the access right %s is not known here", code)));
  }
  return mask;
}

// Reads the text between an entry's parentheses; sddl is passed along only for error messages.
base::Result<Ace> aceOf(std::string_view text, std::string_view sddl) {
  std::vector<std::string_view> f;
  size_t start = 0;
  // Running one step past the end makes the last field get pushed like the others: "A;;FA;;;BA"
  // yields A, empty, FA, empty, empty, BA.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';') {
      f.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() != 6) return base::Fail(sddlError(sddl, "an entry does not have six fields"));
  Ace a;
  if (f[0] == "A") {
    a.type = AceType::kAllow;
  } else if (f[0] == "D") {
    a.type = AceType::kDeny;
  } else {
    return base::Fail(sddlError(sddl, base::Sprintf("the entry type %s is not judged here", f[0])));
  }
  if (f[1].size() % 2 != 0) return base::Fail(sddlError(sddl, "an entry's flags are not two-letter codes"));
  // Flags are read in pairs, so "OICIIO" becomes 0x1 | 0x2 | 0x8 = 0xb.
  for (size_t i = 0; i < f[1].size(); i += 2) {
    std::string_view c = f[1].substr(i, 2);
    if (c == "OI") {
      a.flags |= kObjectInherit;
    } else if (c == "CI") {
      a.flags |= kContainerInherit;
    } else if (c == "NP") {
      a.flags |= kNoPropagate;
    } else if (c == "IO") {
      a.flags |= kInheritOnly;
    } else if (c == "ID") {
      a.flags |= kInherited;
    } else {
      return base::Fail(sddlError(sddl, base::Sprintf("the entry flag %s is not known here", c)));
    }
  }
  NUMIR_TRY(a.mask, rightsOf(f[2], sddl));
  if (!f[3].empty() || !f[4].empty()) return base::Fail(sddlError(sddl, "object entries are not judged here"));
  if (f[5].empty()) return base::Fail(sddlError(sddl, "an entry names no account"));
  a.sid = sidOf(f[5]);
  return a;
}

// Where the section that starts at i ends: at the next "X:" of O, G, D or S outside an entry.
size_t sectionEnd(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')') --depth;
    // Depth keeps letters inside entries from ending a section. In "O:SYG:SYD:P" a scan from 2
    // passes S and Y, as no colon follows them, and stops at the G at 4, leaving "SY" as the
    // owner.
    if (depth == 0 && i + 1 < s.size() && s[i + 1] == ':' && std::string_view("OGDS").find(s[i]) != std::string_view::npos) {
      return i;
    }
  }
  return s.size();
}

// With deny set, deny-only groups count as well, so a group disabled for grants can still take
// rights away. The user's own SID matches either way.
bool matches(const Token& t, std::string_view sid, bool deny) {
  if (t.user == sid) return true;
  for (const auto& g : t.groups) {
    if (g.sid != sid) continue;
    if (g.attributes & kGroupEnabled) return true;
    if (deny && (g.attributes & kGroupDenyOnly)) return true;
  }
  return false;
}

}  // namespace

base::Result<Descriptor> ParseSDDL(std::string_view sddl) {
  Descriptor d;
  size_t i = 0;
  while (i < sddl.size()) {
    // Guarantees a letter and a colon at i, which keeps the i + 2 offsets below within the string.
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return base::Fail(sddlError(sddl, "a section has no name"));
    char kind = sddl[i];
    size_t end = sectionEnd(sddl, i + 2);
    std::string_view body = sddl.substr(i + 2, end - i - 2);
    i = end;
    if (kind == 'O' || kind == 'G') {
      if (body.empty()) return base::Fail(sddlError(sddl, "an owner or group names no account"));
      (kind == 'O' ? d.owner : d.group) = sidOf(body);
      continue;
    }
    if (kind == 'S') continue;  // auditing says nothing about access
    if (kind != 'D') return base::Fail(sddlError(sddl, "a section is not O, G, D or S"));
    d.dacl_present = true;
    size_t open = body.find('(');
    // Without any entry, open is npos and the flags are the whole body. The list is then present
    // but empty, which grants nothing beyond the owner's rights, unlike an absent list.
    std::string_view flags = body.substr(0, open);
    if (flags == "NO_ACCESS_CONTROL") {
      d.dacl_present = false;
      continue;
    }
    d.dacl_protected = flags.find('P') != std::string_view::npos;
    while (open != std::string_view::npos && open < body.size()) {
      size_t close = body.find(')', open);
      if (close == std::string_view::npos) return base::Fail(sddlError(sddl, "an entry is not closed"));
      NUMIR_TRY(Ace a, aceOf(body.substr(open + 1, close - open - 1), sddl));
      d.dacl.push_back(std::move(a));
      open = close + 1;
      if (open < body.size() && body[open] != '(') return base::Fail(sddlError(sddl, "text between entries"));
    }
  }
  return d;
}

// Replaces generic bits with the type's specific ones and keeps the rest. For files GXGR becomes
// 0x1200a0 | 0x120089 = 0x1200a9. Neither mapping in the header contains generic bits, so mapping
// a mask twice is harmless; AccessAllowed and GrantedAccess do just that.
uint32_t MapGeneric(uint32_t mask, const GenericMapping& m) {
  uint32_t out = mask & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
  if (mask & kGenericRead) out |= m.read;
  if (mask & kGenericWrite) out |= m.write;
  if (mask & kGenericExecute) out |= m.execute;
  if (mask & kGenericAll) out |= m.all;
  return out;
}

Descriptor Inherit(const Descriptor& parent, bool container, std::string_view owner) {
  Descriptor d;
  d.owner = std::string(owner);
  d.group = parent.group;
  d.dacl_present = true;
  for (const Ace& a : parent.dacl) {
    bool oi = a.flags & kObjectInherit, ci = a.flags & kContainerInherit, np = a.flags & kNoPropagate;
    bool applies = container ? ci : oi;
    // A folder passes object-inherit entries on to its files without being granted them.
    uint8_t onward = 0;
    if (container && !np) onward = a.flags & (kObjectInherit | kContainerInherit);
    if (applies) {
      Ace here = a;
      // Drops the parent's inherit-only bit, so the entry takes effect on the child, and the
      // inheritance bits, which the second entry below carries instead.
      here.flags = kInherited;
      if (here.sid == kCreatorOwner) here.sid = std::string(owner);
      here.mask = MapGeneric(here.mask, kFileMapping);
      d.dacl.push_back(std::move(here));
    }
    if (onward) {
      // The copy keeps its generic bits and CREATOR OWNER so the next level can resolve them for
      // its own owner. A folder under (A;OICIIO;GA;;;CO) thus gets two entries: an effective one
      // for its owner with 0x1f01ff, and this one with flags 0x1b.
      Ace later = a;
      later.flags = static_cast<uint8_t>(onward | kInheritOnly | kInherited);
      d.dacl.push_back(std::move(later));
    }
  }
  return d;
}

uint32_t GrantedAccess(const Descriptor& d, const Token& t, uint32_t desired, const GenericMapping& m) {
  desired = MapGeneric(desired, m);
  if (!d.dacl_present) return desired;
  uint32_t granted = 0, denied = 0;
  // Granted before the list is walked, so a later deny entry cannot take these two rights from the
  // owner.
  if (!d.owner.empty() && matches(t, d.owner, false)) granted |= desired & (kReadControl | kWriteDAC);
  for (const Ace& a : d.dacl) {
    if (a.flags & kInheritOnly) continue;
    // Only bits still undecided remain, so the first matching entry settles each bit and order
    // matters. With (D;;FA;;;BA)(A;;FA;;;BU), a filtered administrator asking for 0x1 is denied by
    // the first entry and the second has nothing left to grant; a standard user skips the first
    // and is granted.
    uint32_t mask = MapGeneric(a.mask, m) & desired & ~granted & ~denied;
    if (mask == 0) continue;
    if (a.type == AceType::kDeny) {
      if (matches(t, a.sid, true)) denied |= mask;
    } else if (matches(t, a.sid, false)) {
      granted |= mask;
    }
  }
  return granted;
}

bool CanOwn(const Token& t, std::string_view sid) {
  if (t.user == sid) return true;
  for (const auto& g : t.groups) {
    if (g.sid == sid && (g.attributes & kGroupEnabled) && (g.attributes & kGroupOwner)) return true;
  }
  return false;
}

namespace {
// The fixed groups take Group's default attribute, enabled. The admins value replaces that default
// for Administrators, and 0 leaves the group out altogether, so not even deny entries for it
// match.
Token sessionToken(std::string_view user, uint32_t admins) {
  Token t;
  t.user = std::string(user);
  t.groups = {{std::string(kEveryone)}, {std::string(kUsers)}, {std::string(kInteractive)},
              {std::string(kAuthenticatedUsers)}, {"S-1-2-0"} /* LOCAL */};
  if (admins != 0) t.groups.push_back({std::string(kAdministrators), admins});
  return t;
}
}  // namespace

Token StandardUser(std::string_view user_sid) { return sessionToken(user_sid, 0); }
Token FilteredAdmin(std::string_view user_sid) { return sessionToken(user_sid, kGroupDenyOnly); }
Token ElevatedAdmin(std::string_view user_sid) {
  Token t = sessionToken(user_sid, kGroupEnabled | kGroupOwner);
  t.elevated = true;
  return t;
}

}  // namespace numir::winsec

namespace numir::winsec {

bool IsAdminAccount(std::string_view sid) {
  return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller;
}

base::Status ProgramIsProtected(const std::vector<PathLevel>& chain) {
  for (size_t i = 0; i < chain.size(); ++i) {
    const PathLevel& l = chain[i];
    auto refuse = [&](std::string_view why) {
      return base::Fail(base::Errorf(
          "%s may be changed by an account that is not an administrator (%s); install the service from a folder "
          "only administrators can write (Program Files)",
          l.path, why));
    };
    // Ownership alone is enough to refuse, because an owner may rewrite the access list whatever
    // it grants. An empty owner is refused too.
    if (!IsAdminAccount(l.sd.owner)) return refuse(base::Sprintf("it is owned by %s", l.sd.owner));
    if (!l.sd.dacl_present) return refuse("it has no access list");
    // Relies on the chain's order: index 0 is the file and 1 its folder, where adding or writing
    // files also counts.
    const uint32_t rights = i < 2 ? kProgramRights : kAncestorRights;
    for (const Ace& a : l.sd.dacl) {
      if (a.type != AceType::kAllow || (a.flags & kInheritOnly) || IsAdminAccount(a.sid)) continue;
      // Generic bits stored on the object itself stand for the file rights they map to.
      uint32_t mask = a.mask | MapGeneric(a.mask, kFileMapping);
      // The raw bits matter here: generic write maps to 0x120116, which shares no bit with the
      // mapped part of kAncestorRights, so above the program's folder only the unmapped bit causes
      // the refusal. Modify, 0x1301bf, is reported as 0x10006 on the file or its folder and as
      // 0x10000 higher up.
      if (mask & rights) return refuse(base::Sprintf("%s is granted 0x%x", a.sid, static_cast<int64_t>(mask & rights)));
    }
  }
  return base::Ok();
}

}  // namespace numir::winsec
