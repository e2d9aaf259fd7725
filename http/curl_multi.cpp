// g++ 12 at -O2 reports "potential null pointer dereference" inside Boost.Asio's strand and
// executor code as this file instantiates it (its flow analysis through the headers' reference
// counts, not a fault of ours), and "may be used uninitialized" in the destructor of the
// std::expected that a reply head's one-shot send moves from; the rest of the tree keeps both.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "http/curl_multi.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

namespace quarn_http::detail {

namespace asio = boost::asio;

namespace {

// Rounds of "run now" that libcurl may ask for in a row before the rest waits for the next turn
// of the strand (so one busy pool cannot hold a context thread for ever).
constexpr int kRunNowRounds = 64;

// Easy handles of ended transfers kept, reset, for the next calls of the driver.
constexpr std::size_t kSpareHandles = 8;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}


// How deep this thread is inside a call into libcurl. Code that reaches a driver from inside one
// (a callback) must queue its work: libcurl's functions may not be called from its callbacks.
thread_local int t_curl_depth = 0;

struct InCurl {
  InCurl() { ++t_curl_depth; }
  ~InCurl() { --t_curl_depth; }
  InCurl(const InCurl&) = delete;
  InCurl& operator=(const InCurl&) = delete;
};


}  // namespace

// One socket libcurl wants watched: the descriptor (which never owns the socket: libcurl closes
// it) and the directions libcurl asked for.
struct Watch {
  Watch(const asio::any_io_executor& ex, curl_socket_t s) : fd(s), descriptor(ex) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;                        // CURL_POLL_IN / CURL_POLL_OUT bits
  std::array<bool, 2> waiting{};         // a wait is pending: [0] readable, [1] writable
  std::uint64_t generation = 0;          // waits of an older generation were cancelled
  bool gone = false;
  bool write_registered = false;         // the reactor's registration includes writability

  void release() {
    if (gone) return;
    gone = true;
    ++generation;
    waiting = {};
    boost::system::error_code ec;
    descriptor.cancel(ec);
    (void)descriptor.release();
  }
};

class Registry;

// One client's multi handle on one execution context.
struct Driver : std::enable_shared_from_this<Driver> {
  // The strand is kept as its own type: a type-erased copy of it would share one reference count
  // between the threads that copy and drop it.
  using Strand = asio::strand<asio::any_io_executor>;

  Driver(const Strand& strand_executor, Registry* owner)
      : registry(owner), context(strand_executor.get_inner_executor()) {
    strand.emplace(strand_executor);
    curl_timer.emplace(strand_executor);
    idle_timer.emplace(strand_executor);
    multi = curl_multi_init();
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
  }

  ~Driver() {
    // Only reached without close() or end_with_context() when the driver never served.
    if (multi) curl_multi_cleanup(multi);
    drop_ended_handles();
    drop_spare_handles();
  }

  // An easy handle for a new transfer: a spare one when there is one, else a new one (null when
  // libcurl cannot make one). Any thread.
  CURL* take_handle() {
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        CURL* easy = spare.back();
        spare.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  bool is_dead() {
    std::lock_guard lock(life);
    return dead;
  }

  // Runs `fn` on the strand: at once on this thread when the strand is free and this thread runs
  // the context, else queued. False when the context has shut down (`fn` is dropped).
  template <class F>
  bool run(F fn) {
    std::optional<Strand> ex;
    {
      std::lock_guard lock(life);
      if (dead || !strand) return false;
      ex.emplace(*strand);
    }
    auto task = [self = shared_from_this(), fn = std::move(fn)]() mutable {
      if (self->ended) return;
      fn();
    };
    if (t_curl_depth > 0) {
      asio::post(*ex, std::move(task));
    } else {
      asio::dispatch(*ex, std::move(task));
    }
    return true;
  }

  // ---- The strand's side ----------------------------------------------------------------------

  void add(const std::shared_ptr<Transfer>& t) {
    if (closed || !multi) {
      fail_unadded(t, base::Error("client closed"));
      return;
    }
    CURLMcode rc;
    {
      InCurl in;
      rc = curl_multi_add_handle(multi, t->easy);
    }
    if (rc != CURLM_OK) {
      fail_unadded(t, base::Error(curl_multi_strerror(rc)));
      return;
    }
    t->last_activity = Clock::now();
    active.emplace(t.get(), t);
    unpark();
    if (t->idle_limit.count() > 0) arm_idle(t->last_activity + t->idle_limit);
    settle();
  }

  void remove(const std::shared_ptr<Transfer>& t) {
    if (!active.contains(t.get())) return;
    finish(t, base::Error("cancelled"));
    settle();
  }

  void unpause(const std::shared_ptr<Transfer>& t) {
    if (!active.contains(t.get())) return;
    {
      std::lock_guard lock(t->mutex);
      t->paused = false;
      t->unpause_asked = false;
    }
    t->last_activity = Clock::now();
    {
      InCurl in;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    settle();
  }

  void abort_all(const std::string& reason) {
    std::vector<std::shared_ptr<Transfer>> all;
    for (auto& [raw, t] : active) all.push_back(t);
    for (auto& t : all) finish(t, base::Error(reason));
    settle();
  }

  // The client is gone: end what is open and close the pool.
  void close() {
    if (closed) return;
    closed = true;
    abort_all("client closed");
    if (multi) {
      InCurl in;
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    drop_asio_objects();
    drop_ended_handles();
    drop_spare_handles();
    ended = true;
    {
      std::lock_guard lock(life);
      dead = true;
      strand.reset();  // the invoker running this holds the strand until it returns
    }
    unregister();
  }

  // The context shuts down (its threads have stopped): as close(), and every asio object goes
  // now, while the context's services are still there. Called by the registry.
  void end_with_context() {
    {
      std::lock_guard lock(life);
      dead = true;
    }
    if (!ended) {
      closed = true;
      std::vector<std::shared_ptr<Transfer>> all;
      for (auto& [raw, t] : active) all.push_back(t);
      for (auto& t : all) finish(t, base::Error("client closed"));
      if (multi) {
        InCurl in;
        curl_multi_cleanup(multi);
        multi = nullptr;
      }
      ended = true;
    }
    drop_asio_objects();
    drop_ended_handles();
    drop_spare_handles();
    std::lock_guard lock(life);
    strand.reset();
  }

 private:
  friend class Registry;

  void drop_asio_objects() {
    for (auto& [fd, w] : watches) w->release();
    watches.clear();
    curl_timer.reset();
    idle_timer.reset();
  }

  void unregister();

  // A removed transfer's handle: reset (it keeps no option, and so no pointer into the ended
  // transfer) and kept for the next call, or freed when enough are kept or the pool is closing.
  // Freeing a handle costs libcurl far more than a reset, and it came on the way of every reply.
  void recycle_handle(CURL* easy) {
    if (!closed) {
      curl_easy_reset(easy);
      std::lock_guard lock(spare_mutex);
      if (spare.size() < kSpareHandles) {
        spare.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  void drop_spare_handles() {
    std::vector<CURL*> handles;
    {
      std::lock_guard lock(spare_mutex);
      handles.swap(spare);
    }
    for (CURL* easy : handles) curl_easy_cleanup(easy);
  }

  // After every call into libcurl: hand out finished transfers, run what libcurl asked to run at
  // once, and stop waiting on anything when no transfer is open.
  void settle() {
    for (int round = 0;; ++round) {
      read_messages();
      for (auto& t : doomed) {
        if (active.contains(t.get())) finish(t, base::Error("the socket cannot be watched"));
      }
      doomed.clear();
      if (!run_now || closed || !multi) break;
      if (round == kRunNowRounds) {
        asio::post(*strand, [self = shared_from_this()] {
          if (!self->ended) self->action(CURL_SOCKET_TIMEOUT, 0);
        });
        break;
      }
      run_now = false;
      int running = 0;
      InCurl in;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (active.empty() || !ended_handles.empty()) tidy_soon();
  }

  // What a step leaves behind, done once the work it queued has run: the handles of ended
  // transfers are reset, and with no transfer open every wait stops. The reader of a transfer
  // that just ended has had its last bytes and the end in this step, or has them queued as a
  // continuation of it (when its strand was busy elsewhere, or other transfers were open); doing
  // this first would put the reset and the cancelled waits' handlers (with a thread's wake-up for
  // them) on the way of the reader's reply. Queued as a continuation too, so it runs after the
  // reader.
  void tidy_soon() {
    if (tidy_queued || closed) return;
    tidy_queued = true;
    asio::defer(context, [self = shared_from_this()] {
      const bool queued = self->run([self] { self->tidy(); });
      (void)queued;  // the context has shut down: end_with_context() has freed the handles
    });
  }

  void tidy() {
    tidy_queued = false;
    std::vector<CURL*> handles;
    handles.swap(ended_handles);
    for (CURL* easy : handles) recycle_handle(easy);
    if (active.empty()) park();
  }

  // The handles of ended transfers that tidy() has not taken yet (closing paths free them).
  void drop_ended_handles() {
    std::vector<CURL*> handles;
    handles.swap(ended_handles);
    for (CURL* easy : handles) curl_easy_cleanup(easy);
  }

  void action(curl_socket_t s, int events) {
    if (closed || !multi) return;
    {
      int running = 0;
      InCurl in;
      curl_multi_socket_action(multi, s, events, &running);
    }
    settle();
  }

  void read_messages() {
    if (!multi) return;
    int left = 0;
    for (;;) {
      CURLMsg* msg = nullptr;
      {
        InCurl in;
        msg = curl_multi_info_read(multi, &left);
      }
      if (!msg) break;
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      auto it = active.find(raw);
      if (it == active.end()) continue;
      auto t = it->second;
      const CURLcode code = msg->data.result;
      if (code == CURLE_OK) {
        deliver_head(*t);
        finish(t, std::nullopt);
      } else {
        finish(t, transfer_error(*t, code));
      }
    }
  }

  static base::Error transfer_error(Transfer& t, CURLcode code) {
    if (t.over_cap) return base::Error(fmt::format("reply body exceeds {} bytes", t.max_body));
    if (t.error_text[0] != '\0') return base::Error(t.error_text);
    return base::Error(curl_easy_strerror(code));
  }

  // A transfer that never reached the multi handle.
  static void fail_unadded(const std::shared_ptr<Transfer>& t, base::Error error) {
    t->finished = true;
    t->head_sent = true;
    if (t->head_tx) std::move(*t->head_tx).send(base::fail(std::move(error)));
    t->head_tx.reset();
    t->chunk_tx = {};
  }

  // Ends a transfer: its reader learns the outcome, the handle leaves the multi and is reset or
  // freed on the thread that drove it (by tidy(), or at once while the pool closes).
  void finish(const std::shared_ptr<Transfer>& t, std::optional<base::Error> failure) {
    const bool lone = active.size() == 1;
    {
      InCurl in;
      if (multi) curl_multi_remove_handle(multi, t->easy);
      if (closed) {
        curl_easy_cleanup(t->easy);
      } else {
        ended_handles.push_back(t->easy);
      }
    }
    t->easy = nullptr;
    active.erase(t.get());
    t->finished = true;
    if (!t->head_sent) {
      t->head_sent = true;
      if (t->head_tx) std::move(*t->head_tx).send(base::fail(failure ? *failure : base::Error("no reply")));
      t->head_tx.reset();
    }
    if (failure) {
      std::lock_guard lock(t->mutex);
      t->failure = std::move(failure);
    }
    if (lone) {
      // As with its chunks (on_body): the reader of the only transfer learns of the end inside
      // this step, and what it asks of the driver meanwhile is queued behind it.
      InCurl in;
      t->chunk_tx.close_here();
    } else {
      t->chunk_tx = {};
    }
  }

  // ---- Waiting: socket waits and the two timers ------------------------------------------------

  // Starts the waits `w` lacks. asio re-arms the descriptor's epoll registration for a new wait,
  // so readiness that came while no wait was pending is reported, not lost.
  void arm(const std::shared_ptr<Watch>& w) {
    if (parked || w->gone) return;
    for (int dir = 0; dir < 2; ++dir) {
      const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if ((w->wanted & bit) == 0 || w->waiting[dir]) continue;
      w->waiting[dir] = true;
      if (dir == 1) w->write_registered = true;
      const auto type = dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
      w->descriptor.async_wait(type, [self = shared_from_this(), w, dir, generation = w->generation](
                                         const boost::system::error_code& ec) {
        self->on_ready(w, dir, generation, ec);
      });
    }
  }

  void on_ready(const std::shared_ptr<Watch>& w, int dir, std::uint64_t generation, const boost::system::error_code& ec) {
    if (generation != w->generation) return;  // cancelled: parked or released
    w->waiting[dir] = false;
    if (w->gone || ended || ec == asio::error::operation_aborted) return;
    const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((w->wanted & bit) == 0) return;  // libcurl no longer asks for it
    int events = dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) events |= CURL_CSELECT_ERR;
    action(w->fd, events);
    // A failed wait is not repeated (it would fail again at once); libcurl has been told.
    if (!ec && !w->gone) arm(w);
  }

  // libcurl's timer: the next time it wants to be called for its time-outs.
  void schedule_curl_timer() {
    if (parked || !curl_due || !curl_timer) return;
    if (curl_timer_waiting && curl_timer_at <= *curl_due) return;  // fires first and re-arms
    curl_timer_at = *curl_due;
    curl_timer_waiting = true;
    const auto generation = ++curl_timer_generation;
    curl_timer->expires_at(curl_timer_at);
    curl_timer->async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      self->on_curl_timer(generation, ec);
    });
  }

  void on_curl_timer(std::uint64_t generation, const boost::system::error_code& ec) {
    if (generation != curl_timer_generation) return;
    curl_timer_waiting = false;
    if (ec || ended || !curl_due) return;
    if (*curl_due > Clock::now()) {
      schedule_curl_timer();
      return;
    }
    curl_due.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  // The read-idle check: due when the first open transfer may have gone quiet for its limit.
  void arm_idle(Clock::time_point due) {
    if (parked || !idle_timer) return;
    if (idle_waiting && idle_at <= due) return;
    idle_at = due;
    idle_waiting = true;
    const auto generation = ++idle_generation;
    idle_timer->expires_at(due);
    idle_timer->async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      self->on_idle_timer(generation, ec);
    });
  }

  void on_idle_timer(std::uint64_t generation, const boost::system::error_code& ec) {
    if (generation != idle_generation) return;
    idle_waiting = false;
    if (ec || ended) return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::shared_ptr<Transfer>> expired;
    for (auto& [raw, t] : active) {
      if (t->idle_limit.count() <= 0) continue;
      {
        // A reader that holds the transfer paused does not count against the limit.
        std::lock_guard lock(t->mutex);
        if (t->paused) continue;
      }
      const auto due = t->last_activity + t->idle_limit;
      if (due <= now) {
        expired.push_back(t);
      } else if (!next || due < *next) {
        next = due;
      }
    }
    for (auto& t : expired) {
      finish(t, base::Error(fmt::format("no data from the server for {} ms", t->idle_limit.count())));
    }
    // Paused transfers are looked at again later.
    bool any_paused = false;
    for (auto& [raw, t] : active) {
      std::lock_guard lock(t->mutex);
      any_paused |= t->paused && t->idle_limit.count() > 0;
    }
    if (any_paused) {
      const auto soon = now + std::chrono::milliseconds(1000);
      if (!next || soon < *next) next = soon;
    }
    if (next) arm_idle(*next);
    if (!expired.empty()) settle();
  }

  // No transfer is open: stop every wait, so that the context's run() may return; what libcurl
  // asked for stays noted, and the next transfer starts the waits again.
  void park() {
    if (parked) return;
    parked = true;
    if (curl_timer_waiting) {
      ++curl_timer_generation;
      curl_timer_waiting = false;
      curl_timer->cancel();
    }
    if (idle_waiting) {
      ++idle_generation;
      idle_waiting = false;
      idle_timer->cancel();
    }
    for (auto& [fd, w] : watches) {
      if (!w->waiting[0] && !w->waiting[1]) continue;
      ++w->generation;
      w->waiting = {};
      boost::system::error_code ec;
      w->descriptor.cancel(ec);
    }
  }

  void unpark() {
    if (!parked) return;
    parked = false;
    for (auto& [fd, w] : watches) arm(w);
    schedule_curl_timer();
  }

  // ---- libcurl's callbacks (inside a call into libcurl, on the strand) -------------------------

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void*) {
    static_cast<Driver*>(user)->socket_changed(easy, s, what);
    return 0;
  }

  void socket_changed(CURL* easy, curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      // A connection's socket that goes back to libcurl's cache stays registered with the
      // reactor, without waits, for the next call on that connection (unregistering and
      // registering it again cost three system calls on the way of every call); its close comes
      // through on_close_socket. Any other socket (the resolver's, which libcurl closes itself
      // right after this) is let go now.
      auto it = watches.find(s);
      if (it != watches.end() && connection_sockets.contains(s) && !it->second->gone) {
        idle(*it->second);
      } else {
        forget_socket(s);
      }
      return;
    }
    if (closed || !strand) return;
    auto& w = watches[s];
    if (!w) {
      w = std::make_shared<Watch>(*strand, s);
      boost::system::error_code ec;
      w->descriptor.assign(s, ec);
      if (ec) {
        watches.erase(s);
        Transfer* raw = nullptr;
        if (easy) curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        if (auto it = active.find(raw); it != active.end()) doomed.push_back(it->second);
        return;
      }
    }
    const int wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    if ((wanted & CURL_POLL_OUT) == 0 && w->write_registered && !reregister(*w)) {
      forget_socket(s);
      Transfer* raw = nullptr;
      if (easy) curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      if (auto it = active.find(raw); it != active.end()) doomed.push_back(it->second);
      return;
    }
    w->wanted = wanted;
    arm(w);
  }

  // A socket libcurl no longer waits on: its pending waits end (as cancelled).
  static void idle(Watch& w) {
    w.wanted = 0;
    if (!w.waiting[0] && !w.waiting[1]) return;
    ++w.generation;
    w.waiting = {};
    boost::system::error_code ec;
    w.descriptor.cancel(ec);
  }

  // Once a wait for writability has been started on a descriptor, the reactor keeps writability
  // in its (edge-triggered) registration, and every later wait re-arms it: a socket that can be
  // written, as an idle one always can, then reports an event and wakes a thread each time a
  // read wait starts, on every chunk of a reply. When libcurl stops asking for writability the
  // descriptor is registered anew, for reading alone. False when the socket cannot be
  // registered again.
  static bool reregister(Watch& w) {
    ++w.generation;
    w.waiting = {};
    boost::system::error_code ec;
    w.descriptor.cancel(ec);
    (void)w.descriptor.release();
    w.write_registered = false;
    w.descriptor.assign(w.fd, ec);
    return !ec;
  }

  // Before libcurl closes a socket (or stops using it): the descriptor lets go of it first, so
  // the reactor never holds a number that the next socket of the process may get.
  void forget_socket(curl_socket_t s) {
    connection_sockets.erase(s);
    auto it = watches.find(s);
    if (it == watches.end()) return;
    it->second->release();
    watches.erase(it);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Driver*>(user)->timer_changed(timeout_ms);
    return 0;
  }

  void timer_changed(long timeout_ms) {
    if (timeout_ms < 0) {
      curl_due.reset();  // a pending wait finds nothing due and ends
    } else if (timeout_ms == 0) {
      curl_due.reset();
      run_now = true;  // settle() runs it when this call into libcurl has returned
    } else {
      curl_due = Clock::now() + std::chrono::milliseconds(timeout_ms);
      schedule_curl_timer();
    }
  }

 public:
  // A connection's socket, just made: it is closed through on_close_socket.
  static int on_socket_made(void* user, curl_socket_t s, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Driver*>(user)->connection_sockets.insert(s);
    return CURL_SOCKOPT_OK;
  }

  static int on_close_socket(void* user, curl_socket_t s) {
    static_cast<Driver*>(user)->forget_socket(s);
    return ::close(s);
  }

  static void deliver_head(Transfer& t) {
    if (t.head_sent) return;
    t.head_sent = true;
    if (t.head.status == 0) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.head.status = static_cast<std::uint16_t>(code);
    }
    if (t.head_tx) std::move(*t.head_tx).send(std::move(t.head));
    t.head_tx.reset();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_activity = Clock::now();
    const size_t n = size * count;
    std::string_view line(data, n);
    if (t.head_sent) return n;  // trailers
    if (line.starts_with("HTTP/")) {
      t.head = {};
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        unsigned code = 0;
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + static_cast<unsigned>(line[i] - '0');
        }
        t.head.status = static_cast<std::uint16_t>(code);
      }
      return n;
    }
    if (trim(line).empty()) {
      // The end of a header block: an informational one is followed by the real head, and so is
      // a redirect that libcurl follows.
      if (t.follows_redirects && (t.head.status == 301 || t.head.status == 302 || t.head.status == 303 ||
                                  t.head.status == 307 || t.head.status == 308)) {
        for (const auto& [name, value] : t.head.headers)
          if (name == "location" && !value.empty()) return n;
      }
      if (t.head.status >= 200 || t.head.status == 0) deliver_head(t);
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.head.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    deliver_head(t);
    if (t.max_body != 0 && t.received + n > t.max_body) {
      t.over_cap = true;
      return 0;  // fails the transfer with a write error
    }
    // The only open transfer hands a chunk to a reader that waits for it inside this step: the
    // reader runs on at once (a call's last chunk is answered before libcurl ends the transfer)
    // instead of after a trip through the pool. With several open, their readers run beside the
    // driver on their own strands: run here, they would all take turns on this one. The reader
    // runs inside libcurl then; whatever it asks of the driver is queued (t_curl_depth). With a
    // reader waiting the queue is empty, so this takes no pause decision and needs no lock (the
    // reader takes the lock below once it has its chunk).
    if (t.driver->active.size() == 1 && t.chunk_tx.try_send_here(std::string(data, n))) {
      t.received += n;
      return n;
    }
    // The queue's room and the pause mark are decided together, under the lock the reader takes
    // to look at the mark once it has taken a chunk: a reader that makes room sees the mark, and
    // the transfer is only ever resumed once per pause.
    std::lock_guard lock(t.mutex);
    if (t.chunk_tx.try_send(std::string(data, n))) {
      t.received += n;
      return n;
    }
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }

 private:
  Registry* registry;
  asio::any_io_executor context;  // the strand's inner executor (untracked): tidy() is queued there
  std::mutex life;  // guards the two below
  bool dead = false;                          // the context has shut down
  std::optional<Strand> strand;

  // The strand only.
  CURLM* multi = nullptr;
  bool closed = false;  // no transfer is taken any more
  bool ended = false;   // nothing runs any more
  bool parked = true;   // no waits pending: no transfer is open
  bool run_now = false;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  std::vector<CURL*> ended_handles;  // removed from the multi, for tidy()
  bool tidy_queued = false;
  std::mutex spare_mutex;    // guards `spare`, which send() takes from on the caller's thread
  std::vector<CURL*> spare;  // reset handles, at most kSpareHandles
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_set<curl_socket_t> connection_sockets;  // made for connections (on_socket_made)
  std::vector<std::shared_ptr<Transfer>> doomed;
  std::optional<asio::steady_timer> curl_timer;
  std::optional<Clock::time_point> curl_due;
  Clock::time_point curl_timer_at;
  bool curl_timer_waiting = false;
  std::uint64_t curl_timer_generation = 0;
  std::optional<asio::steady_timer> idle_timer;
  Clock::time_point idle_at;
  bool idle_waiting = false;
  std::uint64_t idle_generation = 0;
};

// The drivers of one execution context, as a service of that context: when the context shuts
// down, each driver lets go of its asio objects while the context's services still exist.
class Registry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}

  bool add(std::shared_ptr<Driver> driver) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    drivers_.push_back(std::move(driver));
    return true;
  }

  void remove(Driver* driver) {
    std::shared_ptr<Driver> last;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = drivers_.begin(); it != drivers_.end(); ++it) {
      if (it->get() == driver) {
        last = std::move(*it);
        drivers_.erase(it);
        break;
      }
    }
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Driver>> all;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      all.swap(drivers_);
    }
    for (auto& driver : all) driver->end_with_context();
  }

  std::mutex mutex_;
  bool shut_ = false;
  std::vector<std::shared_ptr<Driver>> drivers_;
};

void Driver::unregister() { registry->remove(this); }

// The executor of the context itself beneath the caller's strands, so that the driver's strand
// does not run inside a caller's (transfers of different callers then do not wait for one
// another), and not counting as work (a client with nothing open keeps no run() going).
asio::any_io_executor context_executor(asio::any_io_executor executor) {
  for (int depth = 0; depth < 8; ++depth) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = strand->get_inner_executor();
    } else if (auto* io_strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = io_strand->get_inner_executor();
    } else if (auto* pool_strand = executor.target<asio::strand<asio::thread_pool::executor_type>>()) {
      executor = pool_strand->get_inner_executor();
    } else {
      break;
    }
  }
  return asio::prefer(executor, asio::execution::outstanding_work.untracked);
}

std::shared_ptr<Driver> make_driver(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  auto& registry = asio::use_service<Registry>(context);
  auto driver = std::make_shared<Driver>(asio::make_strand(context_executor(executor)), &registry);
  if (!registry.add(driver)) return nullptr;
  return driver;
}

bool driver_is_dead(Driver& driver) { return driver.is_dead(); }

CURL* driver_take_handle(const std::shared_ptr<Driver>& driver) { return driver->take_handle(); }

bool driver_add(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer) {
  return driver->run([driver, t = std::move(transfer)] { driver->add(t); });
}

void driver_remove(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer) {
  driver->run([driver, t = std::move(transfer)] { driver->remove(t); });
}

void driver_unpause(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer) {
  driver->run([driver, t = std::move(transfer)] { driver->unpause(t); });
}

void driver_abort_all(const std::shared_ptr<Driver>& driver, std::string reason) {
  driver->run([driver, reason = std::move(reason)] { driver->abort_all(reason); });
}

void driver_close(const std::shared_ptr<Driver>& driver) {
  driver->run([driver] { driver->close(); });
}

size_t on_header(char* data, size_t size, size_t count, void* transfer) {
  return Driver::on_header(data, size, count, transfer);
}

size_t on_body(char* data, size_t size, size_t count, void* transfer) {
  return Driver::on_body(data, size, count, transfer);
}

int on_close_socket(void* driver, curl_socket_t s) { return Driver::on_close_socket(driver, s); }

int on_socket_made(void* driver, curl_socket_t s, curlsocktype purpose) {
  return Driver::on_socket_made(driver, s, purpose);
}

}  // namespace quarn_http::detail
