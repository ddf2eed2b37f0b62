// The floor the hub is measured against: a WebSocket relay that parses no JSON and routes
// nothing. A client is in the room its URL names (?room=..., one room for all when none); each
// message a client sends is framed once and queued to every other client of the room, and each
// client's queued frames go out in one gathered write.
//
//   relay --port P
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sched.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Frame = std::shared_ptr<const std::string>;

namespace {

// An unmasked server text frame around the payload.
Frame frame(std::string_view payload) {
  auto f = std::make_shared<std::string>();
  // Ten bytes is the longest header: two fixed bytes and an eight-byte length.
  f->reserve(payload.size() + 10);
  // Final fragment, text opcode: each message is one whole frame.
  f->push_back(static_cast<char>(0x81));
  size_t n = payload.size();
  // A length below 126 fits in the second byte; 126 and 127 announce a two-byte or eight-byte
  // length, high byte first. So 200 is sent as 126, 0, 200, and 70000 as 127, five zeros, 1, 17,
  // 112.
  if (n < 126) {
    f->push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f->push_back(126);
    f->push_back(static_cast<char>(n >> 8));
    f->push_back(static_cast<char>(n & 0xff));
  } else {
    f->push_back(127);
    for (int i = 7; i >= 0; --i) f->push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  f->append(payload);
  return f;
}

// One connection and its outgoing queue. Any thread may call queue(), so m_ guards pending_ and
// writing_. writing_ is true while a chain of writeSome() calls is scheduled or running, which
// keeps two of these writes from overlapping on the socket.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(tcp::socket s) : ws_(std::move(s)) {}
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void queue(const Frame& f) {
    std::lock_guard lk(m_);
    pending_.push_back(f);
    // A running chain picks the new frame up on its next pass.
    if (writing_) return;
    writing_ = true;
    // The caller runs on another client's strand, so the write is posted to this one's. The
    // captured pointer keeps the client alive even if it leaves its room first.
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeSome(); });
  }

 private:
  void writeSome() {
    {
      std::lock_guard lk(m_);
      // inFlight_ is empty here, so the swap takes the whole queue and leaves pending_ empty. The
      // lock is not held during the write.
      inFlight_.swap(pending_);
      if (inFlight_.empty()) {
        // Cleared under the lock that saw the queue empty, so a frame queued right afterwards
        // starts a new chain and is not stranded.
        writing_ = false;
        return;
      }
    }
    buffers_.clear();
    // The buffers only point into the frames; inFlight_ keeps those alive until the write
    // completes.
    for (const auto& f : inFlight_) buffers_.emplace_back(asio::buffer(*f));
    // Goes past the WebSocket layer to the TCP socket, because frame() has already added the
    // header.
    asio::async_write(beast::get_lowest_layer(ws_).socket(), buffers_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->inFlight_.clear();
                        if (ec) {
                          std::lock_guard lk(self->m_);
                          self->writing_ = false;
                          return;
                        }
                        self->writeSome();
                      });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::mutex m_;
  std::vector<Frame> pending_, inFlight_;
  std::vector<asio::const_buffer> buffers_;
  bool writing_ = false;
};

// Guards rooms and the sets inside it.
std::mutex roomLock;
std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Client>>> rooms;

// Takes the text up to the next & or the end, undecoded: "/ws?room=user_7&x=1" gives "user_7".
std::string roomOf(std::string_view target) {
  auto at = target.find("room=");
  if (at == std::string_view::npos) return "";
  auto value = target.substr(at + 5);
  return std::string(value.substr(0, value.find('&')));
}

asio::awaitable<void> serve(tcp::socket socket) {
  auto c = std::make_shared<Client>(std::move(socket));
  beast::flat_buffer buf;
  std::string name;
  try {
    beast::http::request<beast::http::empty_body> req;
    // Reads the upgrade request by hand because its target names the room; async_accept then
    // answers the request already read.
    co_await beast::http::async_read(c->ws().next_layer(), buf, req, asio::use_awaitable);
    name = roomOf(req.target());
    co_await c->ws().async_accept(req, asio::use_awaitable);
    c->ws().text(true);
    {
      std::lock_guard lk(roomLock);
      // Joining waits for the handshake, so that no frame can reach the socket ahead of the HTTP
      // reply.
      rooms[name].insert(c);
    }
    for (;;) {
      buf.clear();
      co_await c->ws().async_read(buf, asio::use_awaitable);
      Frame f = frame(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
      std::vector<std::shared_ptr<Client>> others;
      {
        std::lock_guard lk(roomLock);
        auto& room = rooms[name];
        others.reserve(room.size());
        // Recipients are copied under the lock and served after it is released; the shared
        // pointers keep alive one that leaves in between.
        for (const auto& o : room)
          if (o != c) others.push_back(o);
      }
      for (const auto& o : others) o->queue(f);
    }
  } catch (const std::exception&) {
  }
  // Reached after a failed handshake too, when there is nothing to erase.
  std::lock_guard lk(roomLock);
  rooms[name].erase(c);
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
  for (;;) {
    // A strand per socket keeps one connection's handlers from running at the same time on
    // different threads.
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 2 && std::string(argv[1]) == "--port" ? std::stoi(argv[2]) : 7000;
  // As many threads as CPUs the process may run on, as halyx does.
  cpu_set_t allowed;
  unsigned threads = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 1;
  threads = std::max(1u, threads);
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::co_spawn(ioc, listen(std::move(acceptor)), asio::detached);
  std::vector<std::thread> pool;
  // The main thread is the last worker: four CPUs give three pool threads and this one.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
