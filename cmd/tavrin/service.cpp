#include "cmd/tavrin/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      err_ = errors::Errorf("signal pipe: {}", std::strerror(errno));
      return;
    }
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
    // Ignored, not the default: the process is about to exit, and a late
    // signal must not kill it on the way.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
    if (watcher_.joinable()) {
      char q = 'q';
      [[maybe_unused]] auto n = ::write(signalPipe[1], &q, 1);
      if (watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
    }
  }

  const context::Context& Ctx() const { return ctx_; }
  const errors::Error& Err() const { return err_; }

 private:
  std::mutex m_;
  bool stopped_ = false;
  context::Context ctx_;
  context::CancelFunc cancel_;
  errors::Error err_;
  std::thread watcher_;
};

// How long the record of a forced exit may wait for standard error.
constexpr std::chrono::milliseconds kLastRecordWait{500};

}  // namespace

ShutdownSignal notifyShutdown() {
  // One capture per process; it lives until the process ends.
  static auto* capture = new SignalCapture();
  return {capture->Ctx(), [] { capture->Stop(); }, capture->Err()};
}

void serviceMain(std::chrono::nanoseconds gracePeriod) {
  auto batchQueue = std::make_shared<syncer::BatchQueue>();
  auto blocksQueue = std::make_shared<syncer::BlockQueue>();
  auto wg = std::make_shared<sync::WaitGroup>();
  // The tasks end with the process, which never unwinds this frame.
  std::vector<std::thread> tasks;

  // Signals are captured before anything can take long (the WebSocket dial),
  // so one that comes during start-up still means a clean shutdown after it.
  auto [ctx, stop, sigErr] = notifyShutdown();
  if (sigErr) {
    lo->Error("could not capture shutdown signals", "error", sigErr);
    exitProcess(1);
  }

  auto st = stats::New(lo);

  // The chain client contacts no node; it comes before the progress file so
  // that a bad RPC endpoint leaves no file behind.
  std::string rpcEndpoint = mustString(*ko, "chain.rpc_endpoint");
  bool testnet = getBool(*ko, "chain.testnet");
  auto [chainClient, cerr] = chain::New({.RPCEndpoint = rpcEndpoint, .TestNet = testnet, .Logg = lo});
  if (cerr) {
    lo->Error("could not initialize chain client", "error", cerr);
    exitProcess(1);
  }

  auto [blocksDB, derr] = db::New({.Logg = lo});
  if (derr) {
    lo->Error("could not initialize blocks db", "error", derr);
    exitProcess(1);
  }

  // The syncer needs the client and the store, and dials its endpoint here.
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

  auto blockProcessor = processor::NewProcessor(
      {.Chain = chainClient, .BlocksQueue = blocksQueue, .Logg = lo, .Stats = st, .DB = blocksDB});

  // Each task is counted before it starts, so the exit below cannot find the
  // count at zero while one has yet to begin.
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

  ctx.Wait();
  // The grace period counts from the signal, and its forced exit runs on a
  // thread of its own: any record from here on, the next one included, may
  // block on a standard error that nobody reads.
  auto [shutdownCtx, cancel] = context::WithTimeout(context::Background(), gracePeriod);
  std::thread forcedExit([shutdownCtx = shutdownCtx, stop = stop, cancel = cancel] {
    shutdownCtx.Wait();
    if (errors::Is(shutdownCtx.Err(), context::DeadlineExceeded)) {
      stop();
      cancel();
      lo->LogBy(std::chrono::steady_clock::now() + kLastRecordWait, logg::LevelError,
                "graceful shutdown period exceeded, forcefully shutting down");
      exitProcess(1);
    }
    // Released by the exit task, which ends the process with status 0.
    exitProcess(0);
  });
  lo->Info("shutdown signal received");

  // Both stops run at once; the exit waits for them and for the two tasks
  // above: the subscription has ended and the processor has drained its
  // workers and closed the progress file.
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
  tasks.emplace_back([wg, stop = stop, cancel = cancel] {
    wg->Wait();
    stop();
    cancel();
    exitProcess(0);
  });

  forcedExit.join();  // never returns: one of the two exits ends the process
  exitProcess(0);
}

}  // namespace tavrin::cmd
