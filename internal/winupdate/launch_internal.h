// The launch's steps apart (Windows only): the hold, the verification and the start, so that
// the suite drives the hold with its own verifier and start, without a signed installer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {

// How long the launch keeps the installer's file held after the start at most: the installer
// holds its own image first thing in main, and shows its window soon after.
inline constexpr uint32_t kHoldAfterStartMs = 60000;

// Starts the installer at target (the held file's final path as the shell takes it) and
// returns once it holds its own image.
using StartFunc = std::function<base::Status(const std::string& target)>;

// VerifyAndLaunch with the verifier and the start given: the file is held without write and
// delete sharing from before the verification until start returns.
base::Status launchHeld(std::string_view path, std::string_view running, SignatureVerifier* verifier,
                        const Manifest& m, const StartFunc& start);

// The elevated start through the shell, returning once the installer's window waits for
// input (its main is past its own hold), it ended, or hold_ms passed.
base::Status shellRunAs(const std::string& target, void* parent, uint32_t hold_ms);

}  // namespace numir::winupdate
