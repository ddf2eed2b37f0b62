/*
 * Gives tests a blocking interface over an asynchronous Beast stream. connect() does the TCP
 * connect and the handshake on the caller's thread, then starts a thread that runs the I/O
 * context. From there a chain of reads fills inbox, and receive() and its relatives wait on cv for
 * a message or the end of the connection. Writes go the other way, through onThread(), which posts
 * the work to the I/O thread and waits for its result. The mutex guards inbox, ended and reason;
 * the stream and its read buffer belong to the I/O thread once it runs.
 */
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/http_client.hpp"

namespace halyx::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Every stream operation runs on one background I/O thread; the test thread waits on a queue.
struct WsClient::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending, as with a client that does not read;
  // work posted later would otherwise never run.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  bool ended = false;
  // Valid once ended is set: the server's close code and reason, or -1 and the error text when the
  // read failed in another way.
  std::pair<int, std::string> reason{0, ""};

  // Keeps one read outstanding, so messages enter inbox in the order they came. The handler starts
  // the next read while holding the lock; that cannot deadlock, because async_read never calls its
  // handler before returning.
  void readNext() {
    ws.async_read(buffer, [this](boost::system::error_code ec, size_t) {
      std::lock_guard lk(m);
      if (ec) {
        ended = true;
        reason = ec == websocket::error::closed
                     ? std::pair<int, std::string>{static_cast<int>(ws.reason().code), ws.reason().reason.c_str()}
                     : std::pair<int, std::string>{-1, ec.message()};
        cv.notify_all();
        return;
      }
      inbox.push_back(beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer, so without this the next message would begin with the
      // text of this one.
      buffer.clear();
      cv.notify_all();
      readNext();
    });
  }

  template <class F>
  auto onThread(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }
};

std::unique_ptr<WsClient> WsClient::connect(int port, const std::string& target, const std::vector<std::string>& headers,
                                            std::string* failure, bool reading) {
  auto c = std::unique_ptr<WsClient>(new WsClient());
  c->impl_ = std::make_unique<Impl>();
  Impl& im = *c->impl_;
  boost::system::error_code ec;
  beast::get_lowest_layer(im.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                                         ec);
  if (!ec) {
    im.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& h : headers) {
        auto colon = h.find(':');
        // Skips the colon and the one space after it: "Origin: x" has its colon at 6, so the value
        // starts at 8.
        req.set(h.substr(0, colon), h.substr(colon + 2));
      }
    }));
    websocket::response_type res;
    im.ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec && failure) *failure = std::to_string(res.result_int()) + " " + res.body();
  } else if (failure) {
    *failure = ec.message();
  }
  if (ec) return nullptr;
  // 0 lifts Beast's limit on the size of an incoming message.
  im.ws.read_message_max(0);
  im.thread = std::thread([&im] { im.ioc.run(); });
  if (reading) asio::post(im.ioc, [&im] { im.readNext(); });
  return c;
}

WsClient::~WsClient() {
  // No thread runs when connect() gave up before starting it.
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  });
  impl_->work.reset();
  impl_->ioc.stop();
  // The handlers use members of Impl, so the thread must be done before impl_ is destroyed.
  impl_->thread.join();
}

void WsClient::send(const std::string& text) { sendRaw(text); }

bool WsClient::sendRaw(const std::string& text) {
  return impl_->onThread([&] {
    boost::system::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), ec);
    return !ec;
  });
}

void WsClient::sendTogether(const std::vector<std::string>& texts) {
  std::string wire;
  for (const auto& t : texts) {
    wire += '\x81';  // a whole text frame
    if (t.size() < 126) {
      wire += static_cast<char>(0x80 | t.size());
    } else {
      wire += static_cast<char>(0x80 | 126);
      wire += static_cast<char>(t.size() >> 8);
      wire += static_cast<char>(t.size() & 0xff);
    }
    wire.append(4, '\0');  // a client's frames are masked; an all-zero key leaves the text as it is
    wire += t;
  }
  impl_->onThread([&] {
    boost::system::error_code ec;
    // Writes below the WebSocket layer, which would send the messages one by one. A 200-byte text
    // has the header 0x81, 0xfe, 0x00, 0xc8 before its key.
    asio::write(beast::get_lowest_layer(impl_->ws).socket(), asio::buffer(wire), ec);
    return !ec;
  });
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->m);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
  // Messages that came before the end are still handed out; ended matters once inbox is empty.
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

// Messages without the text are dropped, so a later receive() does not see them. The timeout
// covers the whole search, not each message.
std::optional<std::string> WsClient::receiveContaining(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto m = receive(left);
    if (!m) return std::nullopt;
    if (m->find(text) != std::string::npos) return m;
  }
  return std::nullopt;
}

// A message that does arrive is taken from the queue. An ended connection with an empty queue
// counts as silent at once.
bool WsClient::silentFor(std::chrono::milliseconds time) { return !receive(time).has_value(); }

void WsClient::close() {
  impl_->onThread([&] {
    boost::system::error_code ec;
    // Starts the close without waiting for the answer; the pending read sees the server's close
    // frame and sets the reason for closedWith().
    impl_->ws.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
    return true;
  });
}

std::optional<std::pair<int, std::string>> WsClient::closedWith(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->m);
  impl_->cv.wait_for(lk, timeout, [&] { return impl_->ended; });
  if (!impl_->ended) return std::nullopt;
  return impl_->reason;
}

std::unique_ptr<WsClient> joinedClient(int port, const std::string& target, const std::string& channel,
                                       const std::vector<std::string>& headers) {
  std::string failure;
  auto c = WsClient::connect(port, target, headers, &failure);
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The null check below
  // then ends the helper.
  EXPECT_TRUE(c) << failure;
  if (!c) return c;
  EXPECT_TRUE(c->receive());  // connected
  c->send(R"({"type":"join","channel":")" + channel + R"("})");
  EXPECT_TRUE(c->receiveContaining("\"join\""));
  return c;
}

std::string refusedUpgrade(int port, const std::string& target, const std::vector<std::string>& headers) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Connection: close\r\n\r\n";
  return rawExchange(port, req);
}

}  // namespace halyx::testing
