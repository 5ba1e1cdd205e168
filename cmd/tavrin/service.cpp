#include "cmd/tavrin/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/tavrin/init.hpp"
#include "internal/chain/chain.hpp"
#include "internal/db/db.hpp"
#include "internal/processor/processor.hpp"
#include "internal/stats/stats.hpp"
#include "internal/syncer/queue.hpp"
#include "internal/syncer/syncer.hpp"
#include "platform/sync/waitgroup.hpp"

namespace tavrin::cmd {

namespace {

// The handler only writes to a pipe; a watcher thread turns that into the
// cancellation, since nothing else is safe inside a signal handler.
int signalPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int) {
  int saved = errno;
  char b = 's';
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

class SignalCapture {
 public:
  SignalCapture() {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Reads block; writes from the handler must not.
    ::fcntl(signalPipe[0], F_SETFL, ::fcntl(signalPipe[0], F_GETFL) & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
    watcher_ = std::thread([this] {
      for (;;) {
        char b = 0;
        ssize_t n = ::read(signalPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 'q') return;
        cancel_();  // the first one ends the context; later ones change nothing
      }
    });
  }

  void Stop() {
    std::lock_guard l(m_);
    cancel_();
    if (stopped_) return;
    stopped_ = true;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
    if (watcher_.joinable()) {
      char q = 'q';
      [[maybe_unused]] auto n = ::write(signalPipe[1], &q, 1);
      if (watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
    }
  }

  const context::Context& Ctx() const { return ctx_; }

 private:
  std::mutex m_;
  bool stopped_ = false;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::thread watcher_;
};

}  // namespace

ShutdownSignal notifyShutdown() {
  // One capture per process; it lives until the process ends.
  static auto* capture = new SignalCapture();
  return {capture->Ctx(), [] { capture->Stop(); }};
}

void serviceMain(std::chrono::nanoseconds gracePeriod) {
  // 1.
  auto batchQueue = std::make_shared<syncer::BatchQueue>();
  auto blocksQueue = std::make_shared<syncer::BlockQueue>();
  auto wg = std::make_shared<sync::WaitGroup>();
  // The tasks end with the process, which never unwinds this frame.
  std::vector<std::thread> tasks;

  // 2.
  auto [ctx, stop] = notifyShutdown();

  // 3.
  auto st = stats::New(lo);

  // 4, 5.
  std::string rpcEndpoint = mustString(*ko, "chain.rpc_endpoint");
  bool testnet = getBool(*ko, "chain.testnet");
  auto [chainClient, cerr] = chain::New({.RPCEndpoint = rpcEndpoint, .TestNet = testnet, .Logg = lo});
  if (cerr) {
    lo->Error("could not initialize chain client", "error", cerr);
    exitProcess(1);
  }

  // 6.
  auto [blocksDB, derr] = db::New({.Logg = lo});
  if (derr) {
    lo->Error("could not initialize blocks db", "error", derr);
    exitProcess(1);
  }

  // 7, 8.
  std::string wsEndpoint = mustString(*ko, "chain.ws_endpoint");
  auto startBlock = static_cast<uint64_t>(mustInt64(*ko, "chain.start_block"));
  auto [chainSyncer, serr] = syncer::New({.WebSocketEndpoint = wsEndpoint,
                                          .BatchQueue = batchQueue,
                                          .BlocksQueue = blocksQueue,
                                          .Chain = chainClient,
                                          .Logg = lo,
                                          .Stats = st,
                                          .DB = blocksDB,
                                          .InitialLowerBound = startBlock});
  if (serr) {
    lo->Error("could not initialize chain syncer", "error", serr);
    exitProcess(1);
  }

  // 9.
  auto blockProcessor = processor::NewProcessor(
      {.Chain = chainClient, .BlocksQueue = blocksQueue, .Logg = lo, .Stats = st, .DB = blocksDB});

  // 10, 11.
  wg->Add(1);
  tasks.emplace_back([wg, chainSyncer = chainSyncer] {
    chainSyncer->StartRealtime();
    wg->Done();
  });
  wg->Add(1);
  tasks.emplace_back([wg, blockProcessor] {
    blockProcessor->Start();
    wg->Done();
  });

  // 12, 13.
  ctx.Wait();
  lo->Info("shutdown signal received");

  // 14.
  auto [shutdownCtx, cancel] = context::WithTimeout(context::Background(), gracePeriod);

  // 15, 16.
  wg->Add(1);
  tasks.emplace_back([wg, chainSyncer = chainSyncer] {
    chainSyncer->StopRealtime();
    wg->Done();
  });
  wg->Add(1);
  tasks.emplace_back([wg, blockProcessor] {
    blockProcessor->Stop();
    wg->Done();
  });

  // 17.
  tasks.emplace_back([wg, stop = stop, cancel = cancel] {
    wg->Wait();
    stop();
    cancel();
    exitProcess(0);
  });

  // 18.
  shutdownCtx.Wait();
  if (errors::Is(shutdownCtx.Err(), context::DeadlineExceeded)) {
    stop();
    cancel();
    lo->Error("graceful shutdown period exceeded, forcefully shutting down");
    exitProcess(1);
  }
  // Released by the exit task, which ends the process with status 0.
  exitProcess(0);
}

}  // namespace tavrin::cmd
