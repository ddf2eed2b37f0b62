/*
 * Runs outbound calls as curl easy handles inside one multi handle, on a single thread that runs
 * an Asio loop. start() posts the request to that thread, where begin() adds it to curl; curl then
 * names sockets and delays through onSocket and onTimer, their waits end in act(), and
 * finishDone() hands over the outcomes. The maps and the timer need no lock because that thread
 * alone works on them while it runs. Callbacks run there too, so a slow one holds up the other
 * transfers.
 */
#include "platform/async_http_client.hpp"

#include <poll.h>

#include <map>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/curl_common.hpp"
#include "platform/exchange_transfer.hpp"
#include "platform/thread_name.hpp"

namespace halyx::httpclient {

namespace asio = boost::asio;

// Everything here runs on the event thread: curl's multi handle is used from that thread only.
struct AsyncHttpClient::Loop {
  // One socket curl asked us to watch. The descriptor stays curl's: it is released, never
  // closed, when curl is done with it.
  struct Watch {
    explicit Watch(asio::io_context& ioc) : fd(ioc) {}
    asio::posix::stream_descriptor fd;
    int wanted = 0;  // CURL_POLL_IN / _OUT / _INOUT
    // True while a wait, or an act() already posted, is outstanding for that direction; this keeps
    // it to one at a time.
    bool reading = false, writing = false;
    bool gone = false;
  };
  // The transfer owns the easy handle the call is filed under, so that handle must leave the multi
  // handle before the call is destroyed.
  struct Call {
    std::unique_ptr<ExchangeTransfer> transfer;
    Done done;
  };

  explicit Loop(size_t maxInFlight) : maxInFlight(maxInFlight) {
    detail::initCurl();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    thread = std::thread([this] {
      platform::nameThisThread("halyx-outbound");
      ioc.run();
    });
  }

  ~Loop() {
    // Posted, so that the tear-down does not race with curl's callbacks. Without the work guard,
    // run() returns once the cancelled waits have been delivered.
    asio::post(ioc, [this] {
      endAll();
      for (auto& [fd, w] : watches) release(*w);
      watches.clear();
      timer.cancel();
      work.reset();
    });
    // The event thread cannot join itself, so the client must not be destroyed from inside a
    // `done` callback.
    thread.join();
    curl_multi_cleanup(multi);
  }

  static void release(Watch& w) {
    // Cancelling cannot recall a handler that is already queued as successful; such a handler
    // still holds the Watch and sees this flag.
    w.gone = true;
    boost::system::error_code ignored;
    w.fd.cancel(ignored);
    (void)w.fd.release();  // curl closes its own sockets
  }

  // curl tells which sockets to watch for what.
  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* loop = static_cast<Loop*>(self);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = loop->watches.find(s); it != loop->watches.end()) {
        release(*it->second);
        loop->watches.erase(it);
      }
      return 0;
    }
    // A new socket gets an empty entry here, filled below; for a known one only the wanted
    // directions change.
    auto& w = loop->watches[s];
    if (!w) {
      w = std::make_shared<Watch>(loop->ioc);
      boost::system::error_code ec;
      w->fd.assign(s, ec);
      if (ec) {
        loop->watches.erase(s);
        return -1;  // curl fails the transfers on this socket
      }
    }
    w->wanted = what;
    loop->arm(s, w);
    return 0;
  }

  // curl asks to be called back after a delay: -1 none, 0 at once.
  static int onTimer(CURLM*, long ms, void* self) {
    auto* loop = static_cast<Loop*>(self);
    if (ms < 0) {
      loop->timer.cancel();
      return 0;
    }
    // Even a delay of 0 goes through the loop, since curl must not be called again from within its
    // own callback. A new expiry also cancels the wait for the former one.
    loop->timer.expires_after(std::chrono::milliseconds(ms));
    loop->timer.async_wait([loop](boost::system::error_code ec) {
      if (ec) return;
      loop->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Waits for what curl wants of the socket. Asio watches descriptors edge-triggered, and curl
  // may leave data unread after one call: a socket that is ready now is acted on at once
  // instead of waiting for an edge that may never come.
  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    auto wait = [&](bool want, bool& pending, short pollEvent, asio::posix::descriptor_base::wait_type type,
                    int select) {
      if (!want || pending) return;
      pending = true;
      pollfd p{.fd = s, .events = pollEvent, .revents = 0};
      // A poll with timeout 0 only asks. Errors and hang-ups count as ready too, so curl gets to
      // see them.
      if (::poll(&p, 1, 0) > 0) {
        // Posted rather than called, because arm() may be running inside onSocket, where curl must
        // not be re-entered. The captured `w` keeps alive the flag that `pending` refers to.
        asio::post(ioc, [this, s, w, &pending, select] {
          pending = false;
          if (!w->gone) act(s, select);
        });
        return;
      }
      w->fd.async_wait(type, [this, s, w, &pending, select](boost::system::error_code ec) {
        pending = false;
        if (ec || w->gone) return;
        act(s, select);
      });
    };
    // CURL_POLL_INOUT is 3, the bits of IN (1) and OUT (2) together, so it starts both waits.
    wait(w->wanted & CURL_POLL_IN, w->reading, POLLIN, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    wait(w->wanted & CURL_POLL_OUT, w->writing, POLLOUT, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
  }

  void act(curl_socket_t s, int select) {
    int running = 0;
    curl_multi_socket_action(multi, s, select, &running);
    finishDone();
    // A timeout has no socket to watch again. Other sockets are looked up anew, as curl may have
    // dropped them during the call, and armed again, as each wait fires once.
    if (s == CURL_SOCKET_TIMEOUT) return;
    if (auto it = watches.find(s); it != watches.end()) arm(s, it->second);
  }

  void finishDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Read before the handle is removed, which makes the message invalid.
      CURLcode rc = msg->data.result;
      auto it = calls.find(easy);
      if (it == calls.end()) continue;
      // Taken out of the map first, so the call no longer counts against the limit when its
      // callback runs.
      Call call = std::move(it->second);
      calls.erase(it);
      curl_multi_remove_handle(multi, easy);
      call.done(call.transfer->finish(rc));
    }
  }

  void begin(ExchangeRequest req, Done done) {
    if (abandoned || detail::abandoned()) {
      // This transfer is never performed; it is built only so that the error text names the method
      // and URL.
      done(ExchangeTransfer(std::move(req)).finish(CURLE_ABORTED_BY_CALLBACK));
      return;
    }
    // There is no queue: with a limit of 2 and two calls under way, a third fails here.
    if (calls.size() >= maxInFlight) {
      done(fail("too many outside calls in flight (" + std::to_string(maxInFlight) + ")"));
      return;
    }
    auto transfer = std::make_unique<ExchangeTransfer>(std::move(req));
    CURL* easy = transfer->handle();
    // Adding the handle makes curl ask for a timer through onTimer, and that starts the transfer.
    // It cannot finish before the call is filed below, because act() runs later on this same
    // thread.
    if (!easy || curl_multi_add_handle(multi, easy) != CURLM_OK) {
      done(fail("curl: cannot start a request"));
      return;
    }
    calls.emplace(easy, Call{std::move(transfer), std::move(done)});
  }

  // Every call under way ends with "context canceled".
  void endAll() {
    auto ending = std::move(calls);
    calls.clear();
    for (auto& [easy, call] : ending) {
      curl_multi_remove_handle(multi, easy);
      call.done(call.transfer->finish(CURLE_ABORTED_BY_CALLBACK));
    }
  }

  size_t maxInFlight;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  asio::steady_timer timer{ioc};
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::map<CURL*, Call> calls;
  bool abandoned = false;
  std::thread thread;
};

AsyncHttpClient::AsyncHttpClient(size_t maxInFlight) : loop_(std::make_unique<Loop>(maxInFlight)) {}
AsyncHttpClient::~AsyncHttpClient() = default;

void AsyncHttpClient::start(ExchangeRequest req, Done done) {
  asio::post(loop_->ioc, [loop = loop_.get(), req = std::move(req), done = std::move(done)]() mutable {
    loop->begin(std::move(req), std::move(done));
  });
}

void AsyncHttpClient::abandon() {
  asio::post(loop_->ioc, [loop = loop_.get()] {
    // Set on the event thread, so a start() posted earlier is ended by endAll() and one posted
    // later is refused by begin().
    loop->abandoned = true;
    loop->endAll();
  });
}

asio::awaitable<Result<ExchangeResponse>> AsyncHttpClient::exchange(ExchangeRequest req) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<ExchangeResponse>)>(
      [this](auto handler, ExchangeRequest req) {
        // The handler can only be moved, while std::function needs something copyable; the shared
        // pointer bridges the two.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::move(req), [waiting](Result<ExchangeResponse> r) {
          auto ex = asio::get_associated_executor(*waiting);
          asio::post(ex, [waiting, r = std::move(r)]() mutable { std::move (*waiting)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(req));
}

}  // namespace halyx::httpclient
