#pragma once
// The progress store: one LMDB file that records which blocks were processed,
// one key (the 8-byte big-endian block number, empty value) per block.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors/errors.hpp"

struct MDB_env;

namespace tavrin::logg {
class Logger;
}  // namespace tavrin::logg

namespace tavrin::db {

// The file New opens, relative to the working directory.
inline constexpr const char* kFileName = "tavrin_blocks_db";
inline constexpr const char* kBucket = "blocks";

struct DBOpts {
  std::shared_ptr<logg::Logger> Logg;
};

// How the file is opened. New uses the defaults; tests and tools tune them.
struct StoreOptions {
  // While another process holds the file's lock, opening retries this often...
  std::chrono::milliseconds lockRetry{50};
  // ...for at most this long (zero: no limit). A second instance started while
  // the first still runs fails clearly instead of hanging start-up forever.
  std::chrono::milliseconds lockWait{std::chrono::minutes(1)};
  // The memory map starts at this size and doubles whenever a write needs more.
  std::size_t initialMapSize = std::size_t{64} << 20;
  // Upper bound for the map (zero: none). A write that needs more fails.
  std::size_t maxMapSize = 0;
  // Called on each attempt that finds the lock held (tests watch for it).
  std::function<void()> onLockBusy;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Records block v; the commit is on disk when this returns without error.
  // Safe from any number of threads; the writes run one at a time.
  errors::Error SetValue(uint64_t v);

  // Waits for a running write, then closes the file and releases its lock.
  // Writes after Close fail. A second Close does nothing.
  errors::Error Close();

 private:
  friend errors::Result<std::shared_ptr<DB>> Open(const std::string& path, DBOpts opts,
                                                  StoreOptions so);
  DB() = default;
  errors::Error setUint64AsKey(uint64_t v);
  // Runs one write transaction of fn, growing the map and retrying when it is full.
  errors::Error update(const char* what, const std::function<int(void* txn)>& fn);
  void closeLocked();
  errors::Error checkSize() const;  // mu_ held

  std::mutex mu_;  // serialises write transactions and Close
  MDB_env* db_ = nullptr;
  unsigned int dbi_ = 0;
  int lockFd_ = -1;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  std::size_t mapSize_ = 0;
  std::size_t maxMapSize_ = 0;
  unsigned int pageSize_ = 0;
  std::shared_ptr<logg::Logger> logg_;
};

// Opens (creating when missing, mode 0600) "tavrin_blocks_db" in the working
// directory and makes sure the bucket "blocks" exists.
errors::Result<std::shared_ptr<DB>> New(DBOpts opts);

// New at an explicit path and with explicit store options.
errors::Result<std::shared_ptr<DB>> Open(const std::string& path, DBOpts opts, StoreOptions so = {});

// The 8 bytes of v, most significant first, so the store's key order is numeric.
std::array<uint8_t, 8> marshalUint64(uint64_t v);

}  // namespace tavrin::db
