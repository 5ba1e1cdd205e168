#include "internal/db/db.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/db/verify.hpp"

namespace tavrin::db {

namespace {

const errors::Error errNotOpen = errors::New("database not open");

std::string sysText(int e) { return std::strerror(e); }

// LMDB reports system errors as errno values and its own as MDB_* codes.
std::string mdbText(int rc) {
  if (rc == MDB_INVALID) return "not a valid store file (" + std::string(mdb_strerror(rc)) + ")";
  return mdb_strerror(rc);
}

// Makes a new directory entry durable: the file must survive a crash together
// with its first commit.
void syncParentDir(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Takes the exclusive lock on fd, waiting for another process to let it go.
errors::Error lockFile(int fd, const std::string& path, const StoreOptions& so) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return errors::Errorf("lock {}: {}", path, sysText(e));
    if (so.onLockBusy) so.onLockBusy();
    if (so.lockWait.count() > 0 && std::chrono::steady_clock::now() - start >= so.lockWait) {
      return errors::Errorf("lock {}: still held by another process after {} ms", path,
                            so.lockWait.count());
    }
    std::this_thread::sleep_for(so.lockRetry);
  }
}

}  // namespace

std::array<uint8_t, 8> marshalUint64(uint64_t v) {
  std::array<uint8_t, 8> b{};
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}

errors::Result<std::shared_ptr<DB>> New(DBOpts opts) { return Open(kFileName, std::move(opts)); }

errors::Result<std::shared_ptr<DB>> Open(const std::string& path, DBOpts opts, StoreOptions so) {
  // Our own descriptor carries the lock: LMDB runs without its lock file
  // (MDB_NOLOCK), so one process at a time is our business.
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return {nullptr, errors::Errorf("open {}: {}", path, sysText(errno))};
  auto fail = [&](errors::Error err) -> errors::Result<std::shared_ptr<DB>> {
    ::close(fd);
    return {nullptr, std::move(err)};
  };

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errors::Errorf("open {}: {}", path, sysText(errno)));
  if (!S_ISREG(st.st_mode)) return fail(errors::Errorf("open {}: not a regular file", path));
  if (auto err = lockFile(fd, path, so)) return fail(err);
  // Under the lock nobody writes; a damaged file is refused before LMDB maps
  // it, and is left as it is. An empty file is a new store to LMDB.
  if (!created && ::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (auto [shape, err] = detail::verifyStore(fd); err) return fail(errors::Errorf("open {}: {}", path, err.Text()));
  }

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return fail(errors::Errorf("open {}: {}", path, mdbText(rc)));
  auto failEnv = [&](int code) {
    mdb_env_close(env);
    return fail(errors::Errorf("open {}: {}", path, mdbText(code)));
  };
  if ((rc = mdb_env_set_maxdbs(env, 1)) != 0) return failEnv(rc);
  std::size_t mapSize = so.initialMapSize;
  if (so.maxMapSize != 0 && mapSize > so.maxMapSize) mapSize = so.maxMapSize;
  if ((rc = mdb_env_set_mapsize(env, mapSize)) != 0) return failEnv(rc);
  if ((rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600)) != 0) {
    return failEnv(rc);
  }
  // The file LMDB opened must be the one we locked.
  int envFd = -1;
  struct stat est {};
  if (mdb_env_get_fd(env, &envFd) != 0 || ::fstat(envFd, &est) != 0 || est.st_dev != st.st_dev ||
      est.st_ino != st.st_ino) {
    mdb_env_close(env);
    return fail(errors::Errorf("open {}: file replaced while opening", path));
  }
  if (created) syncParentDir(path);

  MDB_envinfo info{};
  mdb_env_info(env, &info);
  MDB_stat est2{};
  mdb_env_stat(env, &est2);

  std::shared_ptr<DB> d(new DB());
  d->pageSize_ = est2.ms_psize;
  d->db_ = env;
  d->lockFd_ = fd;
  d->mapSize_ = info.me_mapsize;
  d->maxMapSize_ = so.maxMapSize;
  d->logg_ = std::move(opts.Logg);

  MDB_dbi dbi = 0;
  errors::Error err;
  {
    std::lock_guard lk(d->mu_);
    err = d->update(nullptr, [&](void* txn) {
      return mdb_dbi_open(static_cast<MDB_txn*>(txn), kBucket, MDB_CREATE, &dbi);
    });
    if (err) d->closeLocked();
  }
  if (err) return {nullptr, errors::Errorf("create bucket: {}", err.Text())};
  d->dbi_ = dbi;
  return {d, {}};
}

DB::~DB() {
  std::lock_guard lk(mu_);
  closeLocked();
}

errors::Error DB::SetValue(uint64_t v) { return setUint64AsKey(v); }

errors::Error DB::setUint64AsKey(uint64_t v) {
  auto key = marshalUint64(v);
  if (closing_.load(std::memory_order_acquire)) return errNotOpen;
  std::lock_guard lk(mu_);
  if (closed_) return errNotOpen;
  return update("put", [&](void* txn) {
    MDB_val k{key.size(), key.data()};
    MDB_val val{0, nullptr};
    return mdb_put(static_cast<MDB_txn*>(txn), dbi_, &k, &val, 0);
  });
}

// Called with mu_ held: no other transaction exists, so the map may be resized.
errors::Error DB::update(const char* what, const std::function<int(void* txn)>& fn) {
  for (;;) {
    if (auto err = checkSize()) return err;
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(db_, nullptr, 0, &txn);
    if (rc != 0) return errors::Errorf("begin transaction: {}", mdbText(rc));
    const char* stage = what;
    rc = fn(txn);
    if (rc == 0) {
      stage = "commit";
      rc = mdb_txn_commit(txn);  // frees txn either way; synced to disk on success
    } else {
      mdb_txn_abort(txn);
    }
    if (rc == 0) return {};
    // No stage: the caller names the operation itself.
    auto failed = [&](const std::string& text) {
      return stage ? errors::Errorf("{}: {}", stage, text) : errors::New(text);
    };
    if (rc != MDB_MAP_FULL) return failed(mdbText(rc));
    // The transaction was rolled back; grow the map and run it again.
    if (maxMapSize_ != 0 && mapSize_ >= maxMapSize_) {
      return failed(mdbText(rc));
    }
    std::size_t next = mapSize_ * 2;
    if (maxMapSize_ != 0 && next > maxMapSize_) next = maxMapSize_;
    if (int grc = mdb_env_set_mapsize(db_, next); grc != 0) {
      return failed("grow map: " + mdbText(grc));
    }
    MDB_envinfo info{};
    mdb_env_info(db_, &info);
    if (info.me_mapsize <= mapSize_) return failed(mdbText(rc));
    mapSize_ = info.me_mapsize;
  }
}

// A file cut short under the running store would end the process with
// SIGBUS at the first page LMDB reads past the new end; refuse the write.
errors::Error DB::checkSize() const {
  struct stat st {};
  if (::fstat(lockFd_, &st) != 0) return errors::Errorf("stat: {}", sysText(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The meta pages are read from the map to find the last page.
  if (size < 2 * uint64_t{pageSize_}) {
    return errors::Errorf("truncated store: the file has {} bytes, its pages end beyond", size);
  }
  MDB_envinfo info{};
  mdb_env_info(db_, &info);
  const uint64_t need = (static_cast<uint64_t>(info.me_last_pgno) + 1) * pageSize_;
  if (size < need) return errors::Errorf("truncated store: the file has {} bytes, its pages end at {}", size, need);
  return {};
}

errors::Error DB::Close() {
  // Writers arriving from now on step aside, so Close waits only for the
  // transaction already running.
  closing_.store(true, std::memory_order_release);
  std::lock_guard lk(mu_);
  closeLocked();
  return {};
}

void DB::closeLocked() {
  if (closed_) return;
  closed_ = true;
  if (db_ != nullptr) mdb_env_close(db_);
  db_ = nullptr;
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
  lockFd_ = -1;
}

}  // namespace tavrin::db
