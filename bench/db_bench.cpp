// Synced commits per second: SetValue from 40 threads at once (the store runs
// them one at a time) against a bare LMDB put+commit loop on one thread, with
// the same flags, in the same run and the same directory.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/db/db.hpp"

namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place and creates the directory, once per process. Any file left
// by an earlier run of the same benchmark is removed, so every call names an empty store.
std::string freshFile(const char* name) {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tavrin_db_bench_XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  fs::path f = dir / name;
  fs::remove(f);
  return f.string();
}

// Set and cleared by thread 0 outside the timed loop; the library holds all threads at the loop's
// start and end, so the others use it only in between.
std::shared_ptr<tavrin::db::DB> g_db;
// Not reset between runs, so no two SetValue calls get the same number.
std::atomic<uint64_t> g_next{0};

void BM_SetValue(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto [d, err] = tavrin::db::Open(freshFile("setvalue_db"), {});
    if (err) state.SkipWithError(err.Text().c_str());
    g_db = d;
  }
  for (auto _ : state) {
    if (g_db->SetValue(g_next.fetch_add(1))) {
      state.SkipWithError("SetValue failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_db->Close();
    g_db.reset();
  }
}
BENCHMARK(BM_SetValue)->Threads(1)->Threads(40)->UseRealTime()->MinTime(3);

void BM_RawLmdbPutCommit(benchmark::State& state) {
  std::string file = freshFile("raw_db");
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 1);
  mdb_env_set_mapsize(env, size_t{64} << 20);
  // NOSUBDIR makes the path the data file itself. NOLOCK leaves locking to the caller, which is
  // enough for this single thread. Without a no-sync flag, a commit waits for the disk.
  if (mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "blocks", MDB_CREATE, &dbi);
  mdb_txn_commit(txn);
  uint64_t n = 0;
  for (auto _ : state) {
    uint8_t key[8];
    uint64_t v = n++;
    // Big-endian, so LMDB's bytewise key order is the numeric order: 258 ends in the bytes 01 02.
    for (int i = 7; i >= 0; --i, v >>= 8) key[i] = static_cast<uint8_t>(v);
    MDB_val k{8, key}, val{0, nullptr};
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_put(txn, dbi, &k, &val, 0);
    if (mdb_txn_commit(txn) != 0) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  mdb_env_close(env);
}
BENCHMARK(BM_RawLmdbPutCommit)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
