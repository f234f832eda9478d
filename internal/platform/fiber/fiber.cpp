// Fibers on stacks of their own, parked and resumed through Asio executors.
//
// A fiber only ever runs inside a handler of its executor (a strand): Spawn
// and every wake-up post "enter the fiber" there, and a parked fiber has
// always switched back out before that handler returns, so a wake-up from
// any thread can never enter a fiber that is still running.
#include "internal/platform/fiber/fiber.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "internal/platform/fiber/loop.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ORVANE_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define ORVANE_FIBER_TSAN 1
#endif

namespace orvane::platform::fiber {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Stack size of a fiber (address space; only the pages touched take
// memory). Sanitizers make frames several times larger.
#if defined(ORVANE_FIBER_ASAN) || defined(ORVANE_FIBER_TSAN)
constexpr size_t kStackSize = 4 << 20;
#else
constexpr size_t kStackSize = 1 << 20;
#endif
// Stacks kept for reuse; more concurrent fibers allocate and free their own.
constexpr size_t kStacksKept = 64;
// Threads of the blocking pool: room for the sign-ins that may run at once
// (4 password checks, 8 IMAP logins of up to 10 s each) with some left for
// child processes and file syncs.
constexpr size_t kBlockingThreads = 16;

size_t pageSize() {
  static const size_t n = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return n;
}

// A stack with an inaccessible guard page below it, so that an overflow
// faults instead of writing over other memory.
struct Stack {
  void* base = nullptr;  // lowest usable address
  size_t size = 0;
};

std::mutex stacksMu;
std::vector<Stack> freeStacks;

Stack takeStack() {
  {
    std::lock_guard g(stacksMu);
    if (!freeStacks.empty()) {
      Stack s = freeStacks.back();
      freeStacks.pop_back();
#if defined(ORVANE_FIBER_ASAN)
      // The last fiber's frames never returned: their red zones are still
      // marked and would be reported as errors by the next one.
      __asan_unpoison_memory_region(s.base, s.size);
#endif
      return s;
    }
  }
  size_t guard = pageSize();
  void* p = ::mmap(nullptr, kStackSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (p == MAP_FAILED) std::abort();  // out of address space: nothing sensible is left
  ::mprotect(p, guard, PROT_NONE);
  return Stack{static_cast<char*>(p) + guard, kStackSize};
}

void giveStack(Stack s) {
  {
    std::lock_guard g(stacksMu);
    if (freeStacks.size() < kStacksKept) {
      freeStacks.push_back(s);
      return;
    }
  }
  size_t guard = pageSize();
  ::munmap(static_cast<char*>(s.base) - guard, s.size + guard);
}

// Switches stacks: saves the callee-saved registers and the floating-point
// control words on the current stack, stores its pointer in *from and
// continues on the stack to (saved the same way). Own code instead of
// swapcontext: no signal-mask system call per switch, and the sanitizers are
// told about each switch by us rather than guessing.
extern "C" void orvane_fiber_switch(void** from, void* to);
extern "C" void orvane_fiber_entry();

#if !defined(__x86_64__)
#error "fiber stack switching is written for x86-64"
#endif
asm(R"(
  .text
  .globl orvane_fiber_switch
  .type orvane_fiber_switch, @function
orvane_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r15
  pushq %r14
  pushq %r13
  pushq %r12
  subq $16, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $16, %rsp
  popq %r12
  popq %r13
  popq %r14
  popq %r15
  popq %rbx
  popq %rbp
  ret
  .size orvane_fiber_switch, .-orvane_fiber_switch

  .globl orvane_fiber_entry
  .type orvane_fiber_entry, @function
orvane_fiber_entry:
  movq %r12, %rdi
  call orvane_fiber_main
  ud2
  .size orvane_fiber_entry, .-orvane_fiber_entry
)");

// The first switch to a new stack "returns" into orvane_fiber_entry with
// r12 = arg and the stack 16-byte aligned, as a call instruction wants it.
void* prepareStack(const Stack& s, void* arg) {
  auto top = reinterpret_cast<uintptr_t>(s.base) + s.size;
  top &= ~uintptr_t{15};
  auto* sp = reinterpret_cast<uint64_t*>(top);
  *--sp = reinterpret_cast<uint64_t>(&orvane_fiber_entry);  // return address
  *--sp = 0;                                              // rbp
  *--sp = 0;                                              // rbx
  *--sp = 0;                                              // r15
  *--sp = 0;                                              // r14
  *--sp = 0;                                              // r13
  *--sp = reinterpret_cast<uint64_t>(arg);                // r12
  sp -= 2;                                                // control words
  uint32_t mxcsr = 0;
  uint16_t fpucw = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  std::memcpy(sp, &mxcsr, 4);
  std::memcpy(reinterpret_cast<char*>(sp) + 4, &fpucw, 2);
  return sp;
}

}  // namespace

struct Fiber {
  void* sp = nullptr;      // the fiber's stack pointer while it is not running
  void** back = nullptr;   // where the entering thread's stack pointer is kept
  Stack stack;
  std::move_only_function<void()> body;
  net::any_io_executor ex;
  bool done = false;
#if defined(ORVANE_FIBER_ASAN)
  void* fakeStack = nullptr;
  const void* backBottom = nullptr;
  size_t backSize = 0;
#endif
#if defined(ORVANE_FIBER_TSAN)
  void* tsan = nullptr;
  void* tsanBack = nullptr;
#endif
};

namespace {

thread_local Fiber* tCurrent = nullptr;

// A loop thread's current fiber step, for RunLoop's watch on blocked
// threads: the step's start in steady-clock nanoseconds, 0 between steps.
struct ThreadSlot {
  std::atomic<int64_t> stepSince{0};
};
thread_local ThreadSlot* tSlot = nullptr;

struct LoopRun;
// The loop the calling thread runs, if any: its blocking pool serves the
// fibers on it.
thread_local LoopRun* tLoop = nullptr;
net::thread_pool& blockingPool();

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// On the fiber, right after it was switched to.
void arrived(Fiber* f) {
#if defined(ORVANE_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(f->fakeStack, &f->backBottom, &f->backSize);
#else
  (void)f;
#endif
}

// From the fiber back to the thread that entered it. Returns when the fiber
// is entered again (never after its end).
void leave(Fiber* f) {
#if defined(ORVANE_FIBER_ASAN)
  __sanitizer_start_switch_fiber(f->done ? nullptr : &f->fakeStack, f->backBottom, f->backSize);
#endif
#if defined(ORVANE_FIBER_TSAN)
  __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
  void* dead = nullptr;
  orvane_fiber_switch(f->done ? &dead : &f->sp, *f->back);
  arrived(f);
}

}  // namespace

extern "C" void orvane_fiber_main(void* arg) {
  auto* f = static_cast<Fiber*>(arg);
  arrived(f);
  try {
    f->body();
  } catch (...) {
    std::terminate();  // as on a thread; nothing below this frame can unwind
  }
  f->body = nullptr;
  f->done = true;
  leave(f);
  std::abort();  // not reached: an ended fiber is never entered again
}

namespace {

// Runs the fiber until it parks or ends; on the fiber's executor.
void enter(Fiber* f) {
  void* here = nullptr;
  f->back = &here;
  tCurrent = f;
  if (tSlot) tSlot->stepSince.store(nowNanos(), std::memory_order_relaxed);
#if defined(ORVANE_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack.base, f->stack.size);
#endif
#if defined(ORVANE_FIBER_TSAN)
  f->tsanBack = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  orvane_fiber_switch(&here, f->sp);
#if defined(ORVANE_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  if (tSlot) tSlot->stepSince.store(0, std::memory_order_relaxed);
  tCurrent = nullptr;
  if (f->done) {
#if defined(ORVANE_FIBER_TSAN)
    __tsan_destroy_fiber(f->tsan);
#endif
    giveStack(f->stack);
    delete f;
  }
}

void resume(Fiber* f) {
  net::post(f->ex, [f] { enter(f); });
}

}  // namespace

// ---- parking ----

struct ParkState {
  explicit ParkState(Fiber* fb)
      : f(fb), work(net::prefer(fb->ex, net::execution::outstanding_work.tracked)) {}
  Fiber* f;
  // Keeps the event loop running while the wake-up may come from elsewhere.
  net::any_io_executor work;
  std::atomic<bool> fired{false};
  bool woken = false;  // set by the one that fired, read by the fiber after it
  short ready = 0;     // WaitFD: the events seen
  // Both reset by the fiber once it is back, so that a waker kept somewhere
  // after the park holds nothing of the event loop.
  std::optional<net::steady_timer> timer;
  std::optional<net::posix::stream_descriptor> fd;

  // The first call resumes the fiber; later ones do nothing.
  void fire(bool byWake, short events = 0) {
    if (fired.exchange(true, std::memory_order_acq_rel)) return;
    woken = byWake;
    ready = events;
    resume(f);
    work = {};  // the posted resume keeps the loop running from here
  }
};

void Waker::Wake() const {
  if (st_) st_->fire(true);
}

bool InFiber() { return tCurrent != nullptr; }

namespace {

// Parks the current fiber (after arm ran) until st fires; true when woken.
bool parkOn(const std::shared_ptr<ParkState>& st, std::chrono::nanoseconds timeout,
            const std::function<void()>& arm) {
  Fiber* f = st->f;
  if (timeout != std::chrono::nanoseconds::max()) {
    st->timer.emplace(f->ex, timeout);
    st->timer->async_wait([st](const boost::system::error_code& ec) {
      if (!ec) st->fire(false);
    });
  }
  if (arm) arm();
  leave(f);
  // Back on the fiber: nothing fires it any more.
  st->timer.reset();
  return st->woken;
}

}  // namespace

bool Park(std::chrono::nanoseconds timeout, const std::function<void(Waker)>& arm) {
  Fiber* f = tCurrent;
  if (f == nullptr) std::abort();  // a programming error: only on a fiber
  auto st = std::make_shared<ParkState>(f);
  return parkOn(st, timeout, [&] { arm(Waker(st)); });
}

int WaitFD(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  Fiber* f = tCurrent;
  // Ready already (or outside a fiber): poll answers without the loop.
  int r = ::poll(&p, 1, f == nullptr ? static_cast<int>(std::max<int64_t>(timeout.count(), 0)) : 0);
  if (r != 0 || f == nullptr || timeout.count() <= 0) return r > 0 ? p.revents : r;

  auto st = std::make_shared<ParkState>(f);
  boost::system::error_code ec;
  st->fd.emplace(f->ex);
  st->fd->assign(fd, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  auto waitFor = [&](net::posix::descriptor_base::wait_type w, short ev) {
    st->fd->async_wait(w, [st, ev](const boost::system::error_code& e) {
      if (!e) st->fire(true, ev);
    });
  };
  bool woken = parkOn(st, timeout, [&] {
    if (events & POLLIN) waitFor(net::posix::descriptor_base::wait_read, POLLIN);
    if (events & POLLOUT) waitFor(net::posix::descriptor_base::wait_write, POLLOUT);
  });
  // Hand the descriptor back without closing it; the wait still pending
  // ends as aborted.
  st->fd->release();
  st->fd.reset();
  return woken ? st->ready : 0;
}

namespace detail {

void RunBlocking(void (*fn)(void*), void* arg) {
  Fiber* f = tCurrent;
  if (f == nullptr) {
    fn(arg);
    return;
  }
  auto st = std::make_shared<ParkState>(f);
  parkOn(st, std::chrono::nanoseconds::max(), [&] {
    net::post(blockingPool(), [st, fn, arg] {
      fn(arg);
      st->fire(true);
    });
  });
}

}  // namespace detail

// ---- starting fibers ----

void Spawn(const net::any_io_executor& ex, std::move_only_function<void()> body) {
  auto* f = new Fiber;
  f->stack = takeStack();
  f->body = std::move(body);
  f->ex = ex;
#if defined(ORVANE_FIBER_TSAN)
  f->tsan = __tsan_create_fiber(0);
#endif
  f->sp = prepareStack(f->stack, f);
  resume(f);
}

// ---- running the loop ----

namespace {

// Thrown by a handler to end the loop thread that runs it.
struct Retire {};

struct LoopRun {
  LoopRun(net::io_context& c, const LoopOptions& opts) : ioc(c), o(opts) {}
  net::io_context& ioc;
  LoopOptions o;

  struct Worker {
    std::thread t;
    ThreadSlot slot;
    bool finished = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Worker> workers;  // stable addresses for the slots
  // Started at the first use and joined when the loop ends, before the
  // program's exit handlers run (libraries such as OpenSSL free their
  // per-thread state from threads that end while they are still set up).
  std::once_flag blockingOnce;
  std::unique_ptr<net::thread_pool> blocking;

  net::thread_pool& blockingPool() {
    std::call_once(blockingOnce, [this] { blocking = std::make_unique<net::thread_pool>(kBlockingThreads); });
    return *blocking;
  }
  size_t live = 0;
  bool outOfWork = false;
  bool retiring = false;  // a Retire is posted and not yet taken

  void start() {
    // Under mu.
    auto& w = workers.emplace_back();
    ++live;
    w.t = std::thread([this, &w] { runThread(w); });
  }

  void runThread(Worker& w) {
    tSlot = &w.slot;
    tLoop = this;
    bool retired = false;
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const Retire&) {
        retired = true;
        break;
      } catch (...) {
        // A handler threw; the other connections go on.
      }
    }
    tSlot = nullptr;
    tLoop = nullptr;
    std::lock_guard g(mu);
    --live;
    w.finished = true;
    if (retired) retiring = false;
    else outOfWork = true;
    cv.notify_all();
  }

  void run() {
    const auto tick = std::chrono::milliseconds(5);
    const int64_t blockedAfter = std::chrono::duration_cast<std::chrono::nanoseconds>(o.BlockedAfter).count();
    const size_t base = std::max<size_t>(1, o.Threads);
    Clock::time_point surplusSince{};
    std::unique_lock lk(mu);
    for (size_t i = 0; i < base; ++i) start();
    while (!outOfWork || live > 0) {
      cv.wait_for(lk, tick);
      // Join the threads that ended.
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->finished) {
          it->t.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      if (outOfWork) continue;
      int64_t now = nowNanos();
      size_t blocked = 0;
      for (auto& w : workers) {
        int64_t since = w.slot.stepSince.load(std::memory_order_relaxed);
        if (since != 0 && now - since > blockedAfter) ++blocked;
      }
      size_t want = base + std::min(blocked, o.MaxExtra);
      if (live < want) {
        surplusSince = {};
        start();
      } else if (live > want && !retiring) {
        auto t = Clock::now();
        if (surplusSince == Clock::time_point{}) surplusSince = t;
        if (t - surplusSince > std::chrono::seconds(1)) {
          retiring = true;
          surplusSince = {};
          net::post(ioc, [] { throw Retire{}; });
        }
      } else {
        surplusSince = {};
      }
    }
    for (auto& w : workers) w.t.join();
    workers.clear();
    lk.unlock();
    // Out of work: no fiber waits for the pool any more.
    if (blocking) blocking->join();
  }
};

// The pool of the loop running the caller; a fiber on an io_context that
// RunLoop does not run gets one shared by the process.
net::thread_pool& blockingPool() {
  if (tLoop != nullptr) return tLoop->blockingPool();
  static net::thread_pool shared(kBlockingThreads);
  return shared;
}

}  // namespace

void RunLoop(net::io_context& ioc, const LoopOptions& o) {
  LoopRun run(ioc, o);
  run.run();
}

}  // namespace orvane::platform::fiber
