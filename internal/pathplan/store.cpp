#include "internal/pathplan/store.h"

#include "internal/durable/durable.h"

namespace numir::pathplan {

bool SaveMemory(Memory& mem, std::string_view dir, const LogFunc& log) {
  if (!mem.Dirty()) return false;
  std::string path(dir);
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path.push_back('/');
  path += kMemoryFile;
  durable::Result r = durable::WriteWith(path, mem.Marshal(), 0600, std::nullopt);
  if (r.Outcome.Durable()) return true;
  mem.MarkDirty();
  if (log) log("pathplan: memory not saved: " + r.Error().message());
  return false;
}

}  // namespace numir::pathplan
