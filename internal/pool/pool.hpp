#pragma once
// The block processor's worker pool: the service's settings and a panic
// handler that turns a task that threw into one error record.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/workerpool/workerpool.hpp"

namespace tavrin::logg {
class Logger;
}  // namespace tavrin::logg

namespace tavrin::pool {

// Workers allowed per processor.
inline constexpr int nProcFactor = 5;

// A running pool with no worker yet: processors x nProcFactor workers at most,
// a buffer of one task, the balanced strategy and panicHandler(logg).
std::shared_ptr<workerpool::Pool> NewPool(std::shared_ptr<logg::Logger> logg);

// Writes "block processor worker exited from a panic" at error level with the
// panic value ("error") and the stack of the throw ("stack_trace").
workerpool::PanicHandler panicHandler(std::shared_ptr<logg::Logger> logg);

// The text of a panic value: an exception's message, or the value itself.
std::string panicValueText(const std::exception_ptr& ep);

namespace detail {
// NewPool for a given processor count, with further options (tests shorten
// the idle timeout this way).
std::shared_ptr<workerpool::Pool> newPool(std::shared_ptr<logg::Logger> logg, int numCPU,
                                          std::vector<workerpool::Option> extra = {});
}  // namespace detail

}  // namespace tavrin::pool
