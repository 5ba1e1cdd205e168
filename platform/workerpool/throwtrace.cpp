// Stack traces of the throw site. By the time a catch block runs, the frames
// that raised the exception are gone; so every throw on a thread records its
// raw frames (a few microseconds), keyed by the thrown object, and a handler
// later symbolises the record of the exception it is handling.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/workerpool/workerpool.hpp"

#ifdef TAVRIN_HAVE_LIBBACKTRACE
#if __has_include(<backtrace.h>)
#include <backtrace.h>
#else
// GCC's libbacktrace; its header sits in GCC's own include directory, which
// other compilers do not search.
extern "C" {
struct backtrace_state;
typedef void (*backtrace_error_callback)(void* data, const char* msg, int errnum);
typedef int (*backtrace_full_callback)(void* data, uintptr_t pc, const char* filename, int lineno,
                                       const char* function);
typedef void (*backtrace_syminfo_callback)(void* data, uintptr_t pc, const char* symname, uintptr_t symval,
                                           uintptr_t symsize);
struct backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                               backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(struct backtrace_state* state, uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(struct backtrace_state* state, uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}
#endif
#endif

namespace {

constexpr int kFrames = 64;
constexpr unsigned kRing = 4;  // throws caught and rethrown inside a task stay findable

struct ThrowRecord {
  void* obj;
  int n;
  void* frames[kFrames];
};

struct ThrowRing {
  ThrowRecord recs[kRing];
  unsigned next;
};

// Trivial type: no allocation and no destructor on any thread.
thread_local ThrowRing t_ring;

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn realThrow() {
  static ThrowFn fn = reinterpret_cast<ThrowFn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

}  // namespace

namespace __cxxabiv1 {

// Every C++ throw comes through here first; the runtime's own version follows.
extern "C" __attribute__((visibility("default"))) void __cxa_throw(void* obj, std::type_info* tinfo,
                                                                   void (*dest)(void*)) {
  ThrowRecord& r = t_ring.recs[t_ring.next++ % kRing];
  r.obj = obj;
  r.n = ::backtrace(r.frames, kFrames);
  ThrowFn fn = realThrow();
  if (fn == nullptr) std::abort();
  fn(obj, tinfo, dest);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1

namespace tavrin::workerpool {

namespace {

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string s(d);
  std::free(d);
  return s;
}

std::string hex(uintptr_t v) {
  char buf[2 + 16 + 1];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

#ifdef TAVRIN_HAVE_LIBBACKTRACE
std::mutex g_btMu;  // the state is not safe for concurrent use

backtrace_state* btState() {
  static backtrace_state* st = backtrace_create_state(nullptr, 0, [](void*, const char*, int) {}, nullptr);
  return st;
}

struct PcLine {
  std::string fn, file;
  int line;
};
#endif

// GCC 12 reports an impossible overlap in std::string's prefix insertion
// ("#" + ...) (a known false positive of its -Wrestrict).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
void appendFrame(std::string& out, int& index, void* frame, bool returnAddress) {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(frame);
  // A return address points after the call; look up the call itself.
  const uintptr_t pc = returnAddress && addr > 0 ? addr - 1 : addr;
#ifdef TAVRIN_HAVE_LIBBACKTRACE
  {
    std::lock_guard lk(g_btMu);
    if (backtrace_state* st = btState()) {
      // Inlined calls first, the function that holds them last.
      std::vector<PcLine> lines;
      backtrace_pcinfo(
          st, pc,
          [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
            if (fn != nullptr || file != nullptr) {
              static_cast<std::vector<PcLine>*>(data)->push_back(
                  {fn ? demangle(fn) : std::string("??"), file ? file : "", line});
            }
            return 0;
          },
          [](void*, const char*, int) {}, &lines);
      // The symbol table names the outer function in full (namespaces, arguments).
      std::string sym;
      backtrace_syminfo(
          st, pc,
          [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
            if (name != nullptr) *static_cast<std::string*>(data) = demangle(name);
          },
          [](void*, const char*, int) {}, &sym);
      if (!sym.empty()) {
        if (lines.empty()) lines.push_back({sym, "", 0});
        else lines.back().fn = sym;
      }
      if (!lines.empty()) {
        for (const auto& l : lines) {
          out += "#" + std::to_string(index++) + " " + hex(addr) + " in " + l.fn;
          if (!l.file.empty()) out += " at " + l.file + ":" + std::to_string(l.line);
          out += "\n";
        }
        return;
      }
    }
  }
#endif
  Dl_info info{};
  out += "#" + std::to_string(index++) + " " + hex(addr);
  if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
    if (info.dli_sname) {
      out += " in " + demangle(info.dli_sname);
    } else if (info.dli_fname) {
      out += std::string(" in ") + info.dli_fname + "+" +
             hex(addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
  }
  out += "\n";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string symbolise(void* const* frames, int n, int skip) {
  std::string out;
  int index = 0;
  for (int i = skip; i < n; ++i) appendFrame(out, index, frames[i], true);
  return out;
}

}  // namespace

std::string CurrentStackTrace() {
  void* frames[kFrames];
  int n = ::backtrace(frames, kFrames);
  return symbolise(frames, n, 1);  // not this function
}

std::string PanicStackTrace() {
  std::exception_ptr ep = std::current_exception();
  if (ep) {
    // libstdc++'s exception_ptr is the address of the thrown object.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    void* obj = nullptr;
    std::memcpy(&obj, static_cast<const void*>(&ep), sizeof obj);
    const ThrowRing& ring = t_ring;
    for (unsigned i = 0; i < kRing; ++i) {
      const ThrowRecord& r = ring.recs[(ring.next - 1 - i) % kRing];
      if (r.obj == obj && r.n > 0) return symbolise(r.frames, r.n, 1);  // not the hook
    }
  }
  void* frames[kFrames];
  int n = ::backtrace(frames, kFrames);
  return "(throw site not recorded; stack of the handler)\n" + symbolise(frames, n, 1);
}

}  // namespace tavrin::workerpool
