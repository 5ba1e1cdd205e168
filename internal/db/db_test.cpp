#include "internal/db/db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::db {
namespace {

namespace fs = std::filesystem;
using Key = std::array<uint8_t, 8>;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavrin_db_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  std::string file() const { return (path / kFileName).string(); }
};

// What is on disk, read with LMDB directly rather than through DB.
struct Contents {
  bool bucket = false;
  std::vector<Key> keys;
  size_t nonEmptyValues = 0;
};

Contents readRaw(const std::string& file) {
  Contents c;
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 1);
  int rc = mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600);
  EXPECT_EQ(rc, 0) << mdb_strerror(rc);
  MDB_txn* txn = nullptr;
  if (rc == 0 && mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
    MDB_dbi dbi;
    if (mdb_dbi_open(txn, kBucket, 0, &dbi) == 0) {
      c.bucket = true;
      MDB_cursor* cur = nullptr;
      mdb_cursor_open(txn, dbi, &cur);
      MDB_val k, v;
      for (int op = MDB_FIRST; mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op)) == 0;
           op = MDB_NEXT) {
        Key key{};
        EXPECT_EQ(k.mv_size, 8u);
        std::memcpy(key.data(), k.mv_data, std::min<size_t>(k.mv_size, 8));
        c.keys.push_back(key);
        if (v.mv_size != 0) ++c.nonEmptyValues;
      }
      mdb_cursor_close(cur);
    }
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return c;
}

std::shared_ptr<DB> mustOpen(const std::string& file, StoreOptions so = {}) {
  auto [d, err] = Open(file, {}, std::move(so));
  EXPECT_FALSE(err) << err.Text();
  return d;
}

// Runs fn in a forked child and returns its exit status (or 128+signal).
int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads one byte from fd within timeout; -1 on timeout or EOF.
int readByte(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return -1;
  char c;
  return ::read(fd, &c, 1) == 1 ? c : -1;
}

TEST(DB, MarshalUint64IsBigEndian) {
  struct Case {
    uint64_t v;
    Key want;
  } cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {std::numeric_limits<uint64_t>::max(), {255, 255, 255, 255, 255, 255, 255, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(marshalUint64(c.v), c.want) << c.v;
}

TEST(DB, FirstStartCreatesPrivateFileWithEmptyBucketInWorkingDirectory) {
  TempDir dir;
  auto oldCwd = fs::current_path();
  fs::current_path(dir.path);
  mode_t oldMask = ::umask(0);
  auto [d, err] = New({});
  ::umask(oldMask);
  fs::current_path(oldCwd);
  ASSERT_FALSE(err) << err.Text();

  struct stat st {};
  ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
      << "no lock file beside the store";
  EXPECT_FALSE(d->Close());
  Contents c = readRaw(dir.file());
  EXPECT_TRUE(c.bucket);
  EXPECT_TRUE(c.keys.empty());
}

TEST(DB, RecordsKeysOnceEachAndKeepsThemAcrossReopen) {
  TempDir dir;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  {
    auto d = mustOpen(dir.file());
    for (uint64_t v : {uint64_t{1}, uint64_t{256}, uint64_t{0}, uint64_t{1}, max}) {
      EXPECT_FALSE(d->SetValue(v)) << v;
    }
    EXPECT_FALSE(d->Close());
  }
  {
    auto d = mustOpen(dir.file());  // the bucket exists already
    EXPECT_FALSE(d->SetValue(7));
  }  // destruction closes too
  Contents c = readRaw(dir.file());
  ASSERT_TRUE(c.bucket);
  std::vector<Key> want = {marshalUint64(0), marshalUint64(1), marshalUint64(7),
                           marshalUint64(256), marshalUint64(max)};
  EXPECT_EQ(c.keys, want);
  EXPECT_EQ(c.nonEmptyValues, 0u);
}

TEST(DB, WritesAfterCloseFail) {
  TempDir dir;
  auto d = mustOpen(dir.file());
  ASSERT_FALSE(d->SetValue(1));
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(d->Close());
  auto err = d->SetValue(2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "database not open");
  EXPECT_EQ(readRaw(dir.file()).keys, std::vector<Key>{marshalUint64(1)});
}

TEST(DB, ConcurrentWritersAndCloseRecordEveryAcceptedWrite) {
  TempDir dir;
  auto d = mustOpen(dir.file());
  constexpr int kThreads = 8, kPer = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) EXPECT_FALSE(d->SetValue(uint64_t(t) * kPer + i));
    });
  }
  for (auto& t : ts) t.join();

  // Close while writers still run: each write either lands whole or fails.
  std::atomic<int> accepted{0};
  std::atomic<bool> started{false};
  std::vector<std::thread> late;
  for (int t = 0; t < 4; ++t) {
    late.emplace_back([&, t] {
      for (uint64_t i = 0;; ++i) {
        if (d->SetValue(1'000'000 + uint64_t(t) * 100'000 + i)) return;
        ++accepted;
        started = true;
        started.notify_all();
      }
    });
  }
  started.wait(false);
  EXPECT_FALSE(d->Close());
  for (auto& t : late) t.join();
  EXPECT_EQ(readRaw(dir.file()).keys.size(), size_t(kThreads * kPer + accepted.load()));
}

TEST(DB, MapGrowsAsKeysAccumulate) {
  TempDir dir;
  StoreOptions so;
  so.initialMapSize = 32 << 10;
  auto d = mustOpen(dir.file(), so);
  constexpr uint64_t kKeys = 5000;  // about 1 MiB of pages: several doublings
  for (uint64_t v = 0; v < kKeys; ++v) ASSERT_FALSE(d->SetValue(v * 7919 % kKeys)) << v;
  d->Close();
  Contents c = readRaw(dir.file());
  ASSERT_EQ(c.keys.size(), kKeys);
  EXPECT_EQ(c.keys.front(), marshalUint64(0));
  EXPECT_EQ(c.keys.back(), marshalUint64(kKeys - 1));
}

// A store that cannot grow any more (map limit, or the disk refuses to
// write) fails the write clearly and keeps every write reported as done.
TEST(DB, FullStoreFailsCleanlyAndKeepsEarlierWrites) {
  struct Case {
    const char* name;
    bool fileSizeLimit;  // else the map limit
  } cases[] = {{"map limit", false}, {"disk full", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int status = inChild([&] {
      ::close(fds[0]);
      StoreOptions so;
      if (c.fileSizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{96 << 10, 96 << 10};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
      } else {
        so.initialMapSize = 32 << 10;
        so.maxMapSize = 96 << 10;
      }
      auto [d, err] = Open(dir.file(), {}, so);
      if (err) return 11;
      uint32_t ok = 0;
      errors::Error werr;
      for (; ok < 1'000'000; ++ok) {
        if ((werr = d->SetValue(ok))) break;
      }
      if (!werr) return 12;
      // Later writes keep failing without damage.
      if (!d->SetValue(ok + 1)) return 13;
      std::string text = werr.Text();
      [[maybe_unused]] auto n1 = ::write(fds[1], &ok, sizeof ok);
      [[maybe_unused]] auto n2 = ::write(fds[1], text.data(), text.size());
      d->Close();
      return 0;
    });
    ::close(fds[1]);
    ASSERT_EQ(status, 0);
    uint32_t ok = 0;
    ASSERT_EQ(::read(fds[0], &ok, sizeof ok), ssize_t(sizeof ok));
    char buf[256] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    std::string text(buf, size_t(std::max<ssize_t>(n, 0)));
    EXPECT_FALSE(text.empty());
    if (!c.fileSizeLimit) {
      EXPECT_NE(text.find("MDB_MAP_FULL"), std::string::npos) << text;
    }
    EXPECT_GT(ok, 100u);
    Contents got = readRaw(dir.file());
    // Exactly the writes reported as done.
    EXPECT_EQ(got.keys.size(), ok) << text;
  }
}

TEST(DB, OpenFailsClearlyOnBadPaths) {
  TempDir dir;
  // A directory of that name.
  fs::create_directory(dir.file());
  auto [d1, e1] = Open(dir.file(), {});
  EXPECT_FALSE(d1);
  EXPECT_NE(e1.Text().find("directory"), std::string::npos) << e1.Text();
  fs::remove(dir.file());

  // A file that is not a store: left as it was.
  const std::string garbage(10000, 'x');
  std::ofstream(dir.file()) << garbage;
  auto [d2, e2] = Open(dir.file(), {});
  EXPECT_FALSE(d2);
  EXPECT_NE(e2.Text().find("not a valid store file"), std::string::npos) << e2.Text();
  std::ifstream in(dir.file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  fs::remove(dir.file());

  // A valid store whose name "blocks" is taken by a plain entry: no bucket.
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_open(env, dir.file().c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi main = 0;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &main), 0);
    MDB_val k{6, const_cast<char*>("blocks")}, v{1, const_cast<char*>("x")};
    ASSERT_EQ(mdb_put(txn, main, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  auto [d3, e3] = Open(dir.file(), {});
  EXPECT_FALSE(d3);
  EXPECT_EQ(e3.Text(), "create bucket: " + std::string(mdb_strerror(MDB_INCOMPATIBLE)));
  StoreOptions quick;
  quick.lockWait = std::chrono::milliseconds(1);
  auto [d4, e4] = Open(dir.file(), {}, quick);  // the failed open let the lock go
  EXPECT_EQ(e4.Text().find("held by another process"), std::string::npos) << e4.Text();
  fs::remove(dir.file());

  // A directory we may not write to (root would ignore the mode: drop to nobody).
  ::chmod(dir.path.c_str(), 0555);
  int status = inChild([&] {
    if (::geteuid() == 0 && ::setuid(65534) != 0) return 10;
    auto [d, err] = Open(dir.file(), {});
    if (d) return 11;
    return err.Text().find("Permission denied") != std::string::npos ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(dir.file()));
}

TEST(DB, SecondProcessWaitsForTheLockAndGetsItOnClose) {
  TempDir dir;
  int go[2], report[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  // The child is forked before this process opens the file, so it holds no
  // copy of the locked descriptor.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(report[0]);
    if (readByte(go[0], 10000) != 'g') ::_exit(10);
    bool told = false;
    StoreOptions so;
    so.lockRetry = std::chrono::milliseconds(5);
    so.onLockBusy = [&] {
      if (!told) [[maybe_unused]] auto n = ::write(report[1], "b", 1);
      told = true;
    };
    auto [d, err] = Open(dir.file(), {}, so);
    if (err || d->SetValue(2)) ::_exit(11);
    [[maybe_unused]] auto n = ::write(report[1], "o", 1);
    d->Close();
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(report[1]);
  auto d = mustOpen(dir.file());
  ASSERT_FALSE(d->SetValue(1));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_EQ(readByte(report[0], 10000), 'b') << "the child found the lock held";
  EXPECT_EQ(readByte(report[0], 0), -1) << "and did not get in while it is held";
  EXPECT_FALSE(d->Close());
  EXPECT_EQ(readByte(report[0], 10000), 'o');
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(go[1]);
  ::close(report[0]);
  EXPECT_EQ(readRaw(dir.file()).keys, (std::vector<Key>{marshalUint64(1), marshalUint64(2)}));
}

TEST(DB, LockWaitCanBeBounded) {
  TempDir dir;
  auto d = mustOpen(dir.file());
  StoreOptions so;
  so.lockRetry = std::chrono::milliseconds(1);
  so.lockWait = std::chrono::milliseconds(20);
  // A second open in the same process uses its own descriptor, so it conflicts too.
  auto [d2, err] = Open(dir.file(), {}, so);
  EXPECT_FALSE(d2);
  EXPECT_NE(err.Text().find("held by another process"), std::string::npos) << err.Text();
  EXPECT_FALSE(d->SetValue(3)) << "the holder is not disturbed";
}

TEST(DB, WriteSurvivesSigkillRightAfterSetValue) {
  TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    auto [d, err] = Open(dir.file(), {});
    if (err || d->SetValue(42)) ::_exit(10);
    [[maybe_unused]] auto n = ::write(report[1], "k", 1);
    for (;;) ::pause();  // killed here, store still open
  }
  ::close(report[1]);
  EXPECT_EQ(readByte(report[0], 10000), 'k');
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(report[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto d = mustOpen(dir.file());  // the lock went with the process
  d->Close();
  EXPECT_EQ(readRaw(dir.file()).keys, std::vector<Key>{marshalUint64(42)});
}

// A store of keys 0..n-1 written straight with LMDB, in a few transactions
// so that some pages are free. Returns the page size.
size_t writeStore(const std::string& file, uint64_t n) {
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 1);
  EXPECT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600), 0);
  MDB_dbi dbi = 0;
  for (uint64_t from = 0; from < n;) {
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    EXPECT_EQ(mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi), 0);
    for (uint64_t to = std::min(n, from + n / 4 + 1); from < to; ++from) {
      auto key = marshalUint64(from);
      MDB_val k{key.size(), key.data()}, v{0, nullptr};
      EXPECT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    }
    EXPECT_EQ(mdb_txn_commit(txn), 0);
  }
  MDB_stat st{};
  mdb_env_stat(env, &st);
  mdb_env_close(env);
  return st.ms_psize;
}

std::string fileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void putBytes(const std::string& file, size_t off, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)), ssize_t(bytes.size()));
  ::close(fd);
}

// Opens a damaged file in a child, which a fault in LMDB would kill. 0: the
// open failed with a store error and left the file as it was; 1: the damage
// was on a page nothing uses, and writes across the key range went through.
int openDamaged(const std::string& file, uint64_t keys, std::string* text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const std::string before = fileBytes(file);
  int status = inChild([&] {
    ::close(fds[0]);
    auto [d, err] = Open(file, {});
    if (err) {
      [[maybe_unused]] auto n = ::write(fds[1], err.Text().data(), err.Text().size());
      if (err.Text().find("store") == std::string::npos) return 20;
      return fileBytes(file) == before ? 0 : 21;
    }
    for (uint64_t v = 0; v < keys + 100; v += 97) d->SetValue(v);
    d->Close();
    return 1;
  });
  ::close(fds[1]);
  char buf[512] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  *text = std::string(buf, size_t(std::max<ssize_t>(n, 0)));
  return status;
}

TEST(DB, TruncatedStoreFailsToOpenAndIsKept) {
  TempDir dir;
  constexpr uint64_t kKeys = 2000;
  const size_t psize = writeStore(dir.file(), kKeys);
  const std::string whole = fileBytes(dir.file());
  ASSERT_GT(whole.size(), 8 * psize);
  for (size_t size : {size_t{100}, psize + 100, 2 * psize, 3 * psize, whole.size() / 2, whole.size() - psize,
                      whole.size() - 1}) {
    SCOPED_TRACE(size);
    std::ofstream(dir.file(), std::ios::binary | std::ios::trunc) << whole.substr(0, size);
    std::string text;
    EXPECT_EQ(openDamaged(dir.file(), kKeys, &text), 0) << text;
    EXPECT_NE(text.find(size < 2 * psize ? "store" : "truncated store"), std::string::npos) << text;
  }
}

// Every page in turn zeroed or filled with random bytes, and meta fields set
// to random values: an error or, for a page nothing refers to, a working
// store; never a fault.
TEST(DB, DamagedPagesFailToOpenWithoutAFault) {
  TempDir dir;
  constexpr uint64_t kKeys = 2000;
  const size_t psize = writeStore(dir.file(), kKeys);
  const std::string whole = fileBytes(dir.file());
  const size_t pages = whole.size() / psize;
  std::mt19937_64 rng(7);
  auto randomBytes = [&](size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  };
  struct Damage {
    std::string name;
    size_t off;
    std::string bytes;
  };
  std::vector<Damage> damages;
  for (size_t p = 2; p < pages; ++p) {
    damages.push_back({"zeroed page " + std::to_string(p), p * psize, std::string(psize, '\0')});
    damages.push_back({"random page " + std::to_string(p), p * psize, randomBytes(psize)});
    damages.push_back({"random header of page " + std::to_string(p), p * psize + 8, randomBytes(8)});
  }
  // Meta fields past the magic and version: map size, free and main
  // databases, last page, transaction id.
  for (size_t meta : {size_t{0}, psize}) {
    for (size_t field = 16 + 16; field < 16 + 136; field += 8) {
      damages.push_back({"meta at " + std::to_string(meta) + " field " + std::to_string(field), meta + field,
                         randomBytes(8)});
    }
    damages.push_back({"random meta at " + std::to_string(meta), meta, randomBytes(psize)});
  }
  int refused = 0;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    std::ofstream(dir.file(), std::ios::binary | std::ios::trunc) << whole;
    putBytes(dir.file(), d.off, d.bytes);
    std::string text;
    int status = openDamaged(dir.file(), kKeys, &text);
    EXPECT_TRUE(status == 0 || status == 1) << status << " " << text;
    refused += status == 0;
  }
  EXPECT_GT(refused, static_cast<int>(damages.size()) / 3);
}

// The file cut short while the store is open: the next write fails instead
// of faulting on the missing pages.
TEST(DB, WriteAfterTruncationUnderTheStoreFails) {
  TempDir dir;
  writeStore(dir.file(), 2000);
  int status = inChild([&] {
    auto [d, err] = Open(dir.file(), {});
    if (err || d->SetValue(5000)) return 10;
    if (::truncate(dir.file().c_str(), 8192) != 0) return 11;
    auto werr = d->SetValue(5001);
    if (!werr) return 12;
    return werr.Text().find("truncated store") != std::string::npos ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tavrin::db
