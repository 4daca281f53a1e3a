#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/clientgen/clientgen.h"

namespace numir::clientgen {

std::string Document::ActivationID() const {
  Document c = *this;
  c.Generation = 0;
  c.Revision = 0;
  c.PublicationRevision = 0;
  c.SourceStateHash.clear();
  c.Nonce.clear();
  c.ProducedAt = base::Time{};
  c.IssuedAt = base::Time{};
  c.NotBefore = base::Time{};
  c.ExpiresAt = base::Time{};
  c.AntiRollback = {};
  c.ClientIdentity.NotAfter.reset();
  c.ServerIdentity.NotAfter.reset();
  if (c.Transports && !c.Transports->empty()) {
    std::stable_sort(c.Transports->begin(), c.Transports->end(), [](const TransportRef& a, const TransportRef& b) {
      if (a.Order != b.Order) return a.Order < b.Order;
      return a.ID < b.ID;
    });
  } else {
    c.Transports.reset();
  }
  // Raw payloads are written compacted, with the HTML-sensitive characters escaped.
  auto canonical = signing::CanonicalJSON(c);
  if (!canonical) return "";
  base::Sha256Digest sum = base::Sha256(*canonical);
  return "act1:" + base::HexEncode(base::ByteView(sum.data(), sum.size()));
}

std::string ActivationID(const Document* doc) { return doc ? doc->ActivationID() : ""; }

std::string ActivationIDOf(std::string_view body) {
  if (body.empty()) return "";
  auto doc = base::json::Decode<Document>(body);
  if (!doc) return "";
  return doc->ActivationID();
}

}  // namespace numir::clientgen
