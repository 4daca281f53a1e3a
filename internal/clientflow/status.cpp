// The status record and the active document: answered from the files, never the network.
#include "internal/clientflow/client.h"
#include "internal/fleet/floor.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

clientflow::Status Client::Status() {
  clientflow::Status s;
  auto id = LoadIdentity();
  if (!id) return s;
  s.Registered = true;
  s.ClientID = id->ClientID;
  s.NodeID = id->NodeID;
  s.PeerPending = !id->PeerReadyAt.IsZero() && now().Before(id->PeerReadyAt);
  auto [rec, staged] = activeAdopted();
  s.OnTrial = staged;
  s.DurableRevision = staged ? loadAdopted().Revision : rec.Revision;
  if (!rec.Body.empty()) {
    s.HasConfig = true;
    s.Generation = rec.Generation;
    s.Revision = rec.Revision;
    clientgen::Document doc;
    if (base::json::Unmarshal(base::AsText(rec.Body), doc)) {
      s.ExpiresAt = doc.ExpiresAt;
      if (!doc.ServerIdentity.NodeID.empty()) s.NodeID = doc.ServerIdentity.NodeID;
    }
  }
  if (auto fleet_doc = fleet::Store{dir()}.LoadDocument()) s.FleetNodes = static_cast<int64_t>(fleet_doc->Nodes.size());
  return s;
}

std::string Client::StatusJSON() {
  auto text = base::json::Marshal(Status());
  return text ? *text : std::string();
}

base::Result<clientgen::Document> Client::ActiveDocument() {
  auto [rec, staged] = activeAdopted();
  (void)staged;
  if (rec.Body.empty()) return Fail(Error("this device holds no configuration yet"));
  clientgen::Document doc;
  if (auto st = base::json::Unmarshal(base::AsText(rec.Body), doc); !st) {
    return Fail(Errorf("the stored configuration will not parse: %w", st.error()));
  }
  return doc;
}

}  // namespace numir::clientflow
