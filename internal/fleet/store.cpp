// The fleet state files: replaced whole through the durable writer.
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"
#include "internal/fleet/floor.h"

namespace numir::fleet {

using base::Errorf;
using base::Fail;

namespace {

constexpr durable::Mode kFileMode = 0600;
constexpr durable::Mode kDirMode = 0700;

template <class T>
base::Status WriteRecord(const std::string& dir, const std::string& path, const T& value) {
  NUMIR_TRY(std::string text, base::json::MarshalIndent(value, "", "  ", /*final_newline=*/true));
  NUMIR_TRY_STATUS(durable::MkdirAllSync(dir, kDirMode));
  return durable::WriteFile(path, text, kFileMode);
}

std::optional<FleetDocument> ReadDocument(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = ParseDocument(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::string Store::Path(std::string_view name) const { return base::Join(Dir, name); }

base::Result<ClientState> Store::Load() const {
  auto text = base::ReadFile(Path(kStateFile));
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return ClientState::Fresh();
    return Fail(text.error());
  }
  ClientState s;
  if (auto ok = base::json::Unmarshal(*text, s); !ok) {
    return Fail(Errorf("the fleet state file is unusable: %w", ok.error()));
  }
  if (s.Kind != kClientStateKind || s.SchemaVersion != 1) {
    return Fail(Errorf("fleet state has kind=%q schemaVersion=%d", s.Kind, s.SchemaVersion));
  }
  return s;
}

base::Status Store::Save(ClientState& state) const {
  state.SchemaVersion = 1;
  state.Kind = std::string(kClientStateKind);
  return WriteRecord(Dir, Path(kStateFile), state);
}

base::Status Store::SaveConfirmedDocument(const FleetDocument& doc) const {
  return WriteRecord(Dir, Path(kConfirmedFile), doc);
}

base::Status Store::SaveCandidateDocument(const FleetDocument& doc) const {
  return WriteRecord(Dir, Path(kCandidateFile), doc);
}

std::optional<FleetDocument> Store::LoadConfirmedDocument() const {
  if (auto doc = ReadDocument(Path(kConfirmedFile))) return doc;
  return ReadDocument(Path(kDocumentFile));
}

std::optional<FleetDocument> Store::LoadCandidateDocument() const { return ReadDocument(Path(kCandidateFile)); }

std::optional<FleetDocument> Store::LoadDocument() const { return ReadDocument(Path(kDocumentFile)); }

base::Status Store::DropCandidate() const {
  auto ok = base::Remove(Path(kCandidateFile));
  if (!ok && !base::Is(ok.error(), base::ErrNotExist)) return ok;
  return base::Ok();
}

}  // namespace numir::fleet
