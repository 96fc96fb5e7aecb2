#include "shell/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/filter.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <iterator>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "shell/server/access_log.h"
#include "shell/server/admin_room.h"
#include "shell/server/answer_memory.h"
#include "shell/server/connection_limit.h"
#include "shell/server/descriptor_reserve.h"
#include "shell/server/dispatch.h"
#include "shell/server/lifecycle.h"
#include "shell/http/log.h"
#include "shell/http/stream_hub.h"
#include "shell/server/metrics.h"
#include "shell/server/session.h"
#include "shell/http/system_error.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kAcceptBatch = 256;  // connections taken from the backlog per wake-up
// The admin port serves probes and scrapes, a few at a time; the cap keeps whoever reaches
// it from holding the descriptors kept for it (descriptor_reserve.h). Past it, the connection
// that has waited longest for its request makes room (admin_room.h).
constexpr unsigned kAdminConnections = 64;
constexpr auto kAcceptPause = 50ms;  // out of descriptors: the wait before trying again
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs a thread's event loop until it is stopped, then hands over what the thread's access
// log holds. A handler that throws (out of memory, say) unwinds run(); the loop is entered
// again so that the thread's other connections go on.
void runLoop(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (const std::exception& e) {
      logLine(std::string("event loop: ") + e.what());
    } catch (...) {
      logLine("event loop: unknown exception");
    }
  }
  flushAccessLog();
}

bool isTransientAcceptError(const boost::system::error_code& ec) {
  // Running out of descriptors or memory passes; so does a peer that gave up before accept.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO;
}

// One listener: what its connections are served with, on which loops, under which caps.
struct Listener {
  tcp::acceptor& acceptor;
  std::vector<std::unique_ptr<asio::io_context>>& contexts;
  const Dispatcher& dispatcher;
  const SessionLimits& sessionLimits;
  ListenerLimits limits;
  ConnectionCounts& counts;
  bool leavesReserve = false;  // takes no descriptor of the reserve (the main port)
  std::string_view name;       // in the metrics' count of refused connections
  // Past the cap in all, the connection waiting longest for its request is closed for the new
  // one (the admin port). Connections are then taken one per wake-up, so that each new
  // session is on the list before the next connection is accepted: taken in a batch, a probe
  // among a flood's connections could be refused with none of them listed yet to give way.
  bool makesRoom = false;
};

void startSession(tcp::socket socket, asio::io_context& target, const Listener& listener,
                  ConnectionSlot slot) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(target,
                 session(std::move(socket), listener.dispatcher, listener.sessionLimits,
                         std::move(slot)),
                 [](std::exception_ptr failure) {
                   // The connection's own failure (memory, descriptors): it ends alone, the
                   // others go on.
                   if (failure) logLine("connection failed: " + describe(failure));
                 });
}

// Past a cap, the connection is reset as it is accepted, without a word: an answer (a 503)
// would mean reading the request first, holding the descriptor for as long as the client
// takes to send it, which is what the cap is there to stop; and a reset leaves nothing
// behind (no FIN to send again, no TIME_WAIT). No honest client opens that many at once.
void refuse(tcp::socket socket, const Listener& listener) {
  // Counted before the reset, so that a client that has seen it finds it in /metrics.
  countRefusedConnection(listener.name);
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// An accepted connection that was given a descriptor within the reserve: every one below it
// was taken. It waits, its slot held, for a number below to come free.
struct Parked {
  tcp::socket socket;
  ConnectionSlot slot;
  asio::io_context* target;
};

// Moves the parked connection below the reserve as soon as a number there is free, and
// serves it; the listener meanwhile accepts nothing, so new clients wait in the backlog.
// False when the stop closed the listener first.
asio::awaitable<bool> serveBelowReserve(const Listener& listener, Parked& parked,
                                        asio::steady_timer& pause) {
  for (;;) {
    if (!listener.acceptor.is_open()) {
      // Served where it is, as the stop served the rest of the backlog.
      startSession(std::move(parked.socket), *parked.target, listener, std::move(parked.slot));
      co_return false;
    }
    if (const int low = duplicateBelowReserve(parked.socket.native_handle()); low >= 0) {
      boost::system::error_code ec;
      const auto protocol = parked.socket.local_endpoint(ec).protocol();
      parked.socket.close(ec);
      tcp::socket moved(*parked.target);
      moved.assign(protocol, low, ec);
      if (ec) {
        ::close(low);
      } else {
        startSession(std::move(moved), *parked.target, listener, std::move(parked.slot));
      }
      co_return true;
    }
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(asTuple);
  }
}

// Serves a connection just accepted from peer, on target: reset past a cap, started, or, given
// a descriptor within the reserve under limit, handed back to wait for one below.
std::optional<Parked> take(const Listener& listener, tcp::socket socket, const tcp::endpoint& peer,
                           asio::io_context& target, int limit) {
  auto slot = admitConnection(listener.counts, listener.limits, clientKey(peer.address()));
  if (!slot && listener.makesRoom && closeLongestWaiting()) {
    // The closed one's descriptor is free already; its slot comes back as its session ends,
    // so the new one is counted past the cap meanwhile.
    countRefusedConnection(listener.name);
    const ListenerLimits counted{.perAddress = 0, .exempt = {}, .total = UINT_MAX};
    slot = admitConnection(listener.counts, counted, clientKey(peer.address()));
  }
  if (!slot) {
    refuse(std::move(socket), listener);
    return std::nullopt;
  }
  if (inDescriptorReserve(socket.native_handle(), limit)) {
    return Parked{std::move(socket), std::move(*slot), &target};
  }
  startSession(std::move(socket), target, listener, std::move(*slot));
  return std::nullopt;
}

// Takes up to count connections already waiting in the backlog, without waiting for more (the
// acceptor is non-blocking), spread over the threads from next on, the reserve judged under
// limit. Returns the error that ended the taking, would_block once the backlog is empty; none
// at the count or once one was parked.
boost::system::error_code acceptWaiting(const Listener& listener, std::size_t& next, int count,
                                        int limit, std::optional<Parked>& parked) {
  boost::system::error_code ec;
  tcp::endpoint peer;
  for (int taken = 0; taken < count && !parked; ++taken) {
    asio::io_context& target = *listener.contexts[next % listener.contexts.size()];
    tcp::socket socket = listener.acceptor.accept(target, peer, ec);
    if (ec) break;
    parked = take(listener, std::move(socket), peer, target, limit);
    ++next;
  }
  return ec;
}

// Waits for one connection, then takes all the others already waiting in the backlog.
// Accepting one per wake-up let a burst of new clients wait a full round of the busy
// threads' queues per connection: of 512 arriving at once, the last were let in hundreds
// of milliseconds later. The wait is an accept, not a wait for readability, because an
// accept tries at once: a readiness signalled while the descriptors had run out is not
// signalled again, and a wait for it would never end.
asio::awaitable<void> acceptLoop(const Listener& listener, std::string& failure) {
  tcp::acceptor& acceptor = listener.acceptor;
  auto& contexts = listener.contexts;
  std::size_t next = 0;
  asio::steady_timer backoff(acceptor.get_executor());
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);  // for taking the others without waiting
  tcp::endpoint peer;
  for (;;) {
    asio::io_context& target = *contexts[next % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(target, peer, asTuple);
    std::optional<Parked> parked;
    if (!ec) {
      // Read at each wake-up: it may be changed under the running process.
      const int limit = listener.leavesReserve ? descriptorLimit() : INT_MAX;
      parked = take(listener, tcp::socket(std::move(socket)), peer, target, limit);
      ++next;
      // A bounded batch, so that a flood of new connections cannot keep this thread from its
      // own connections.
      if (!parked && !listener.makesRoom) {
        ec = acceptWaiting(listener, next, kAcceptBatch - 1, limit, parked);
      }
    }
    if (parked) {
      if (!co_await serveBelowReserve(listener, *parked, backoff)) co_return;
      continue;
    }
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (!acceptor.is_open()) co_return;  // closed by the stop
    if (isTransientAcceptError(ec)) {
      backoff.expires_after(kAcceptPause);
      co_await backoff.async_wait(asTuple);
      continue;
    }
    failure = "accept tcp " + acceptor.local_endpoint().address().to_string() + ": " +
              systemErrorText(ec.value());
    for (auto& ctx : contexts) ctx->stop();
    co_return;
  }
}

std::optional<unsigned short> parsePort(const std::string& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// On address, or on every interface when there is none or it is "::": one dual-stack socket
// where the system has IPv6, else IPv4 alone.
std::optional<std::string> openAcceptor(tcp::acceptor& acceptor,
                                        const std::optional<asio::ip::address>& address,
                                        unsigned short port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (address && !(address->is_v6() && address->is_unspecified())) {
    endpoint = tcp::endpoint(*address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return "socket: " + systemErrorText(ec.value());
  } else {
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    endpoint = tcp::endpoint(tcp::v6(), port);
    if (ec) {
      if (acceptor.is_open()) acceptor.close();
      ec.clear();
      endpoint = tcp::endpoint(tcp::v4(), port);
      acceptor.open(tcp::v4(), ec);
      if (ec) return "socket: " + systemErrorText(ec.value());
    }
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "bind: " + systemErrorText(ec.value());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen: " + systemErrorText(ec.value());
  return std::nullopt;
}

// The cores this process may run on (taskset, a cpuset), not all the machine has: a thread
// more than that only adds switches between threads that serve the same load. Empty when
// the system does not say.
std::vector<int> usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int core = 0; core < CPU_SETSIZE; ++core) {
      if (CPU_ISSET(core, &set)) cores.push_back(core);
    }
  }
  return cores;
}

// Keeps the calling thread on one core. Left free to move, two busy threads end up sharing a
// core for whole time slices while another idles, and every connection of both waits.
void pinToCore(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // a hint: failing, it stays free
}

// Makes the listener drop every new connection's first packet (a SYN without ACK) while the
// handshakes already under way complete: from then on nothing new can join the backlog, so
// it can be emptied before closing, and the clients turned away see their connection
// refused when they try again after the close. False when the system refused the filter.
bool dropNewHandshakes(tcp::acceptor& acceptor) {
  // A socket filter on TCP sees the packet from its TCP header on; byte 13 holds the flags.
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),  // SYN and ACK
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),           // SYN alone: dropped
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),  // anything else: kept whole
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                      sizeof program) == 0;
}

// The stop: readiness fails at once, the listener closes after the delay, idle connections
// are closed once quiet, and the process goes on until the busy ones are done (within the
// options' stopBound).
class Stopper {
 public:
  Stopper(std::vector<std::unique_ptr<asio::io_context>>& contexts, const Listener& listener,
          const ServeOptions& options)
      : contexts_(contexts), acceptor_(listener.acceptor), listener_(listener), options_(options),
        signals_(*contexts[0], SIGTERM, SIGINT, SIGQUIT), timer_(*contexts[0]) {}

  void arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;
      beginStop();
      logLine(std::string("⏳ 收到 ") + signalName(number) + ", 开始停止");
      // A second signal: no more waiting.
      signals_.async_wait([](const boost::system::error_code& again, int) {
        if (again) return;
        logFatal("再次收到停止信号，立即退出");
      });
      timer_.expires_after(options_.shutdownDelay);
      timer_.async_wait([this](const boost::system::error_code&) { closeListener(); });
    });
  }

  bool done() const { return done_; }

 private:
  // Closing the listener resets the connections still in its backlog, whose clients have
  // sent their requests on what is for them an open connection. So new handshakes stop
  // first, those under way are given time to end in the backlog (the accept loop goes on
  // taking them), and what is left there is taken at the close.
  void closeListener() {
    deadline_ = std::chrono::steady_clock::now() + options_.stopBound;
    const auto settle = dropNewHandshakes(acceptor_) ? kHandshakeSettle : 0ms;
    timer_.expires_after(settle);
    timer_.async_wait([this](const boost::system::error_code&) {
      // On the accept loop's thread: nothing else takes from the backlog meanwhile. The
      // reserve is not kept now: what reached the backlog is served rather than reset, and
      // nothing new comes.
      std::size_t next = 0;
      std::optional<Parked> none;
      while (!acceptWaiting(listener_, next, kAcceptBatch, INT_MAX, none)) {
      }
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      // Streams never end by themselves: each is told to say its last retry and close, its
      // client to come back to the processes still in the rotation.
      endStreams();
      waitForConnections();
    });
  }

  void waitForConnections() {
    if (openConnections() == 0 || std::chrono::steady_clock::now() >= deadline_) {
      finish();
      return;
    }
    // Connections left open by the last look close themselves once answered, or at a later
    // look once they have been quiet long enough.
    for (auto& ctx : contexts_) {
      asio::post(*ctx, [quiet = options_.idleQuiet] { closeIdleConnections(quiet); });
    }
    timer_.expires_after(kPoll);
    timer_.async_wait([this](const boost::system::error_code&) { waitForConnections(); });
  }

  void finish() {
    done_ = true;
    // Each thread hands over what its access log holds as its loop ends (runLoop).
    for (auto& ctx : contexts_) asio::post(*ctx, [&ctx = *ctx] { ctx.stop(); });
  }

  static const char* signalName(int number) {
    switch (number) {
      case SIGINT: return "SIGINT";
      case SIGQUIT: return "SIGQUIT";
      default: return "SIGTERM";
    }
  }

  // A handshake under way when new ones stop needs one round trip more to end (its client's
  // ACK): this covers the slowest links a client of a data centre has.
  static constexpr auto kHandshakeSettle = 250ms;
  static constexpr auto kPoll = 20ms;
  std::vector<std::unique_ptr<asio::io_context>>& contexts_;
  tcp::acceptor& acceptor_;
  const Listener& listener_;
  const ServeOptions& options_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool done_ = false;
};

// SIGHUP, SIGUSR1 and SIGUSR2, answered for as long as the service serves. SIGHUP and SIGUSR2
// would end the process on the spot, its streams told nothing; they are ignored instead, as
// there is nothing to reopen (the log is standard error) and nothing else they could ask.
// SIGUSR1 writes the service's status to the log.
asio::awaitable<void> answerOperatorSignals() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGHUP, SIGUSR1, SIGUSR2);
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(asTuple);
    if (ec) co_return;
    if (number == SIGHUP) {
      logLine("收到 SIGHUP, 已忽略: 日志写往标准错误, 没有要重新打开的文件");
    } else if (number == SIGUSR2) {
      logLine("收到 SIGUSR2, 已忽略");
    } else {
      logLine(statusLine());
    }
  }
}

// Hands each thread's access log over a few times a second, so lines never wait long.
asio::awaitable<void> flushAccessLogRegularly() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(200ms);
    co_await timer.async_wait(asTuple);
    flushAccessLog();
  }
}

}  // namespace

std::optional<std::string> serve(const ServeOptions& options) {
  const std::string address = "listen tcp :" + options.port + ": ";
  const auto port = parsePort(options.port);
  if (!port) return address + "invalid port";

  // Before the loops: connections still in them when they are destroyed give their slots back.
  ConnectionCounts mainCounts;
  ConnectionCounts adminCounts;

  configureAllocator();
  const std::vector<int> cores = usableCores();
  const unsigned threads =
      cores.empty() ? std::max(1u, std::thread::hardware_concurrency()) : unsigned(cores.size());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the context's event queue (three descriptors) now. Made on its first
    // connection instead, at a time the descriptors had run out, it threw inside the accept
    // loop and ended accepting for good.
    asio::steady_timer makeEventQueue(*contexts.back());
  }

  tcp::acceptor acceptor(*contexts[0]);
  if (auto error = openAcceptor(acceptor, std::nullopt, *port)) return address + *error;

  asio::io_context writer(1);

  // The admin port has a thread of its own, so probes are answered however busy the rest is.
  std::vector<std::unique_ptr<asio::io_context>> adminContext;
  std::optional<tcp::acceptor> adminAcceptor;
  const Dispatcher admin{.routes = options.adminRoutes, .writer = writer, .mainPort = false};
  std::string adminFailure;
  std::optional<Listener> adminListener;
  if (options.adminPort) {
    boost::system::error_code ec;
    const auto adminIp = asio::ip::make_address(options.adminAddress, ec);
    const std::string adminAddress =
        "listen tcp " +
        (!ec && adminIp.is_v6() ? "[" + options.adminAddress + "]" : options.adminAddress) + ":" +
        *options.adminPort + ": ";
    if (ec) return adminAddress + "invalid address";
    const auto adminPort = parsePort(*options.adminPort);
    if (!adminPort) return adminAddress + "invalid port";
    adminContext.push_back(std::make_unique<asio::io_context>(1));
    adminAcceptor.emplace(*adminContext[0]);
    if (auto error = openAcceptor(*adminAcceptor, adminIp, *adminPort)) {
      return adminAddress + *error;
    }
    adminListener.emplace(Listener{*adminAcceptor,
                                   adminContext,
                                   admin,
                                   options.adminLimits,
                                   ListenerLimits{.perAddress = 0,
                                                  .exempt = {},
                                                  .total = kAdminConnections},
                                   adminCounts,
                                   /*leavesReserve=*/false,
                                   "admin",
                                   /*makesRoom=*/true});
    asio::co_spawn(*adminContext[0], acceptLoop(*adminListener, adminFailure), asio::detached);
  }

  auto writerWork = asio::make_work_guard(writer);
  std::thread writerThread([&writer] { runLoop(writer); });

  std::vector<std::atomic<std::size_t>> answerSizes(options.routes.size());
  const Dispatcher dispatcher{.routes = options.routes,
                              .writer = writer,
                              .mainPort = true,
                              .memoryWait = options.memoryWait,
                              .answerSizes = answerSizes};
  const Listener mainListener{acceptor,
                              contexts,
                              dispatcher,
                              options.limits,
                              ListenerLimits{.perAddress = options.connectionsPerAddress,
                                             .exempt = options.exemptAddresses,
                                             .total = 0},
                              mainCounts,
                              /*leavesReserve=*/true,
                              "main"};
  std::string failure;
  asio::co_spawn(*contexts[0], acceptLoop(mainListener, failure),
                 [&](std::exception_ptr thrown) {
                   // Without its accept loop the service can't serve: fail as listening does.
                   if (!thrown) return;
                   failure = "accept: " + describe(thrown);
                   for (auto& ctx : contexts) ctx->stop();
                 });
  // Stalled connections are closed for room by the first thread, which accepts too.
  asio::co_spawn(*contexts[0], reclaimAnswerRoom(), asio::detached);
  if (accessLogEnabled()) {
    for (auto& ctx : contexts) asio::co_spawn(*ctx, flushAccessLogRegularly(), asio::detached);
    for (auto& ctx : adminContext) asio::co_spawn(*ctx, flushAccessLogRegularly(), asio::detached);
  }
  Stopper stopper(contexts, mainListener, options);
  stopper.arm();
  asio::co_spawn(*contexts[0], answerOperatorSignals(), asio::detached);

  // Before any loop that accepts runs (the admin port's thread, the first thread's below).
  if (options.onListening) {
    boost::system::error_code ignored;
    ListeningPorts ports;
    ports.main = acceptor.local_endpoint(ignored).port();
    if (adminAcceptor) ports.admin = adminAcceptor->local_endpoint(ignored).port();
    options.onListening(ports);
  }
  std::vector<std::thread> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& ctx : contexts) work.push_back(asio::make_work_guard(*ctx));
  // One thread per io_context, each on a core of its own; the writer and the admin port's
  // thread are not pinned and go wherever there is room.
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&ctx = *contexts[i], core = cores.empty() ? -1 : cores[i]] {
      if (core >= 0) pinToCore(core);
      runLoop(ctx);
    });
  }
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> adminWork;
  if (!adminContext.empty()) {
    adminWork.emplace(asio::make_work_guard(*adminContext[0]));
    workers.emplace_back([&ctx = *adminContext[0]] { runLoop(ctx); });
  }
  if (!cores.empty()) pinToCore(cores[0]);
  runLoop(*contexts[0]);
  // Stopped, by a signal or a failure: every loop ends, then its thread, before the loops and
  // what they serve are destroyed with this frame (a thread still running a handler in them
  // then crashed the process on its way out).
  for (auto& ctx : contexts) ctx->stop();
  for (auto& ctx : adminContext) ctx->stop();
  writer.stop();
  for (auto& t : workers) t.join();
  writerThread.join();
  if (stopper.done() && failure.empty()) return std::nullopt;
  return failure.empty() ? "server stopped" : failure;
}
