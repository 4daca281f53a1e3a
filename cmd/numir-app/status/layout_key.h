// The layout key: every value that shapes the page, so that a status that changes none of
// them repaints only the live numbers instead of rebuilding the page.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/numir-app/status/model.h"
#include "internal/windowsipc/proto.h"

namespace numir::app {

struct layoutInput {
  int screen = 0;
  int tab = 0;
  std::string langMode;
  std::string themeMode;  // as the toolkit holds it
  bool reachable = false;
  const windowsipc::Status* st = nullptr;
  std::string articleID;
  bool copiedDevice = false;
  std::string updPhase;
  std::string manifestVersion;
  int64_t lastCheckMinutes = 0;
  int width = 0, height = 0;
  bKind kind = kKindOff;
  bool routePick = false;
  int subPage = 0;
  bool reportSavedOrSent = false;
  bool autostart = false;
  int connectStage = 0;
  bool reportSent = false;
  std::string noticeSig;
};

std::string layoutKey(const layoutInput& in);

// 0 up to 8 s in the phase, 2 from 60 s, 1 between.
int connectStage(base::Duration in_phase);

}  // namespace numir::app
