#pragma once
// The command's wiring: the process-wide objects in their fixed order, the
// realtime syncer and the processor loop, and the graceful shutdown on
// SIGINT or SIGTERM.
#include <chrono>
#include <functional>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace tavrin::cmd {

// How long the shutdown may take before the process ends with status 1.
inline constexpr std::chrono::seconds defaultGracefulShutdownPeriod{15};

// A context cancelled by the first SIGINT or SIGTERM; later ones are absorbed.
// The release operation cancels it and ignores the signals from then on, so
// that none can end the process while it exits; it may be called more than
// once, from any thread. err is set when the signals could not be captured.
struct ShutdownSignal {
  context::Context ctx;
  std::function<void()> stop;
  errors::Error err;
};
ShutdownSignal notifyShutdown();

// Runs after init: builds everything from lo and ko, runs until a signal and
// shuts down. Never returns: status 0 after a clean shutdown, 1 after a
// start-up failure or when the grace period runs out.
[[noreturn]] void serviceMain(std::chrono::nanoseconds gracePeriod = defaultGracefulShutdownPeriod);

}  // namespace tavrin::cmd
