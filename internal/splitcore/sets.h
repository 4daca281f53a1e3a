// The small algebra over prefix sets that the split plan is computed with. Every
// operation returns a new list (or the receiver's members unchanged) and leaves its
// operands alone.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/splitcore/prefix.h"

namespace numir::splitcore {

// Whether a member of the address's length contains it.
bool IsDirect(const Policy& set, const Address& ip);
// The set with a host prefix appended, in pin order, for every pin that reads and is not
// yet direct in the set; repeated pins add one prefix.
Policy WithPins(const Policy& set, const std::vector<std::string>& pins);
// The smallest sorted equivalent set, IPv4 first: duplicates and prefixes inside others
// dropped, exact halves of one parent merged.
Policy Collapsed(const Policy& set);
// (kept, refused): every member holding one of the addresses is refused (each copy), and
// no copy of it is kept.
std::pair<Policy, Policy> Protecting(const Policy& set, const std::vector<Address>& addrs);
// The members that overlap none of the reserved prefixes.
Policy Minus(const Policy& set, const Policy& reserved);
// The IPv4 members in order.
Policy V4(const Policy& set);
// The fewest aligned blocks covering the family's space outside the set's members of
// that family, ascending; none once more than budget blocks would be needed.
std::optional<Policy> Complement(const Policy& set, bool v6, int budget);

// The recursive step of Complement; true once the output has passed the budget.
bool complementWalk(const Prefix& node, const Policy& members, Policy& out, int budget);

}  // namespace numir::splitcore
