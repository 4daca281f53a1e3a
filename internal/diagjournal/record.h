// One attempt as the export shows it: its header, fingerprint and sanitized events, or
// the stub that stands for it when the privacy scan withheld it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/diagjournal/event.h"
#include "internal/diagjournal/fingerprint.h"

namespace numir::diagjournal {

struct AttemptRecord {
  std::string attempt_id;
  std::optional<Header> header;
  Fingerprint fingerprint;
  std::vector<Event> events;
  bool withheld = false, events_omitted = false;
};

}  // namespace numir::diagjournal
