/*
 * Builds a worker pool sized from the CPU count and turns an exception that reaches its panic
 * handler into one log entry. NewPool passes the CPU count to detail::newPool, which installs the
 * handler made by panicHandler; that handler gets its message from panicValueText.
 */
#include "internal/pool/pool.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

#include "logg/logg.hpp"

namespace tavrin::pool {

namespace {

// __cxa_demangle returns a malloc'd buffer, hence the copy and the free. If it fails, the mangled
// name is returned.
std::string typeName(const std::type_info* t) {
  if (t == nullptr) return "unknown";
  int status = 0;
  char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return t->name();
  std::string s(d);
  std::free(d);
  return s;
}

}  // namespace

// Handlers match without numeric conversion, so a thrown short or float misses the int and double
// cases and is reported by type, as in "panic value of type short".
std::string panicValueText(const std::exception_ptr& ep) {
  if (!ep) return "<nil>";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const errors::Error& e) {
    return e ? e.Text() : "<nil>";
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (bool b) {
    return b ? "true" : "false";
  } catch (char c) {
    return std::string(1, c);
  } catch (int v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (double v) {
    return fmt::format("{}", v);
  } catch (...) {
    return "panic value of type " + typeName(abi::__cxa_current_exception_type());
  }
}

workerpool::PanicHandler panicHandler(std::shared_ptr<logg::Logger> logg) {
  return [logg = std::move(logg)](std::exception_ptr ep) {
    // Runs on the faulting worker while the exception is handled, so the
    // trace is that of the throw.
    std::string trace = workerpool::PanicStackTrace();
    // This call rethrows the exception to find its type, so the trace is taken first.
    std::string value = panicValueText(ep);
    if (logg) logg->Error("block processor worker exited from a panic", "error", value, "stack_trace", trace);
  };
}

std::shared_ptr<workerpool::Pool> NewPool(std::shared_ptr<logg::Logger> logg) {
  return detail::newPool(std::move(logg), workerpool::NumCPU());
}

namespace detail {

// A count below 1 becomes 1, so 0 still gives a size of nProcFactor. Options in extra follow the
// two built here, in their given order.
std::shared_ptr<workerpool::Pool> newPool(std::shared_ptr<logg::Logger> logg, int numCPU,
                                          std::vector<workerpool::Option> extra) {
  if (numCPU < 1) numCPU = 1;
  std::vector<workerpool::Option> opts = {workerpool::WithStrategy(workerpool::Balanced(numCPU)),
                                          workerpool::WithPanicHandler(panicHandler(std::move(logg)))};
  for (auto& o : extra) opts.push_back(std::move(o));
  return workerpool::Pool::New(numCPU * nProcFactor, 1, opts);
}

}  // namespace detail

}  // namespace tavrin::pool
