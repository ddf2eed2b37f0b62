#include "platform/http/body_reader.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/blocking.hpp"

namespace halyx::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// The minimum average rate, checked once per window: a window that ends having brought less
// than its share closes the connection. A read may wait to the end of the current window while
// that window still owes bytes, and to the end of the next one once it has brought its share.
class BodyPace {
 public:
  BodyPace(uint64_t bytesPerSecond, std::chrono::seconds window)
      : perWindow_(bytesPerSecond * static_cast<uint64_t>(window.count())), window_(window),
        windowEnd_(Clock::now() + window) {}

  Clock::time_point deadline() const { return owed() ? windowEnd_ : windowEnd_ + window_; }
  // Counts bytes that just arrived; false when a window that has ended fell short.
  bool arrived(uint64_t n) {
    for (auto now = Clock::now(); now >= windowEnd_; windowEnd_ += window_) {
      if (owed()) return false;
      inWindow_ = 0;
    }
    inWindow_ += n;
    return true;
  }

 private:
  bool owed() const { return inWindow_ < perWindow_; }
  uint64_t perWindow_;
  std::chrono::seconds window_;
  Clock::time_point windowEnd_;
  uint64_t inWindow_ = 0;
};

// One read of body bytes into the parser, under the pace's deadline.
template <class Parser>
asio::awaitable<boost::system::error_code> readSome(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& p,
                                                    BodyPace* pace) {
  if (pace) stream.expires_at(pace->deadline());
  auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, p, kAwait);
  if (ec == bhttp::error::need_buffer) ec = {};
  if (!ec && pace && !pace->arrived(n)) ec = beast::error::timeout;
  co_return ec;
}

void noteLimit(BodyRead& out) {
  if (out.ec == bhttp::error::body_limit) {
    out.ec = {};
    out.tooLarge = true;
  }
}

asio::awaitable<BodyRead> readToMemory(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       bhttp::request_parser<bhttp::empty_body>& head, const BodyLimits& limits,
                                       BodyPace* pace) {
  bhttp::request_parser<bhttp::string_body> p(std::move(head));
  p.body_limit(limits.maxBytes);
  BodyRead out;
  while (!out.ec && !p.is_done()) out.ec = co_await readSome(stream, buffer, p, pace);
  noteLimit(out);
  if (out.tooLarge) out.request = Request(p.get().base());
  else out.request = p.release();
  co_return out;
}

// Bytes go to memory until the body passes the spool size, then everything goes to the file.
asio::awaitable<BodyRead> readToSpool(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      bhttp::request_parser<bhttp::empty_body>& head, const BodyLimits& limits,
                                      BodyPace* pace, asio::thread_pool& fileWork) {
  constexpr size_t kChunkBytes = 64 << 10;
  bhttp::request_parser<bhttp::buffer_body> p(std::move(head));
  p.body_limit(limits.maxBytes);
  BodyRead out;
  out.request = Request(p.get().base());
  std::string& memory = out.request.body();
  std::vector<char> chunk(kChunkBytes);
  auto toFile = [&](std::string_view bytes) -> asio::awaitable<Status> {
    co_return co_await onBlockingPool(fileWork, [&]() -> Status {
      if (!out.spool) {
        auto spool = BodySpool::create(limits.spoolDir);
        if (!spool) return std::unexpected(spool.error());
        out.spool = std::move(*spool);
      }
      return out.spool->append(bytes);
    });
  };
  bool known = p.content_length().has_value();
  if (known && *p.content_length() > limits.spoolAbove) {
    if (auto st = co_await toFile({}); !st) out.spoolError = st.error();
  }
  // The chunk is filled before it is kept, so a file write (and the hop to it) moves a whole
  // chunk however small the reads.
  auto keep = [&](std::string_view got) -> asio::awaitable<void> {
    if (!out.spool && memory.size() + got.size() <= limits.spoolAbove) {
      memory.append(got);
      co_return;
    }
    if (!out.spool && !memory.empty()) {
      std::string held = std::move(memory);
      memory.clear();
      if (auto st = co_await toFile(held); !st) {
        out.spoolError = st.error();
        co_return;
      }
    }
    if (auto st = co_await toFile(got); !st) out.spoolError = st.error();
  };
  size_t filled = 0;
  while (!out.ec && !out.spoolError && !p.is_done()) {
    p.get().body().data = chunk.data() + filled;
    p.get().body().size = chunk.size() - filled;
    out.ec = co_await readSome(stream, buffer, p, pace);
    filled = chunk.size() - p.get().body().size;
    if (out.ec || (filled < chunk.size() && !p.is_done())) continue;
    if (filled > 0) co_await keep(std::string_view(chunk.data(), filled));
    filled = 0;
  }
  noteLimit(out);
  if (out.tooLarge || out.spoolError) {
    memory.clear();
    out.spool.reset();
  }
  co_return out;
}

}  // namespace

asio::awaitable<BodyRead> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   bhttp::request_parser<bhttp::empty_body>& head, const BodyLimits& limits,
                                   asio::thread_pool& fileWork) {
  std::optional<BodyPace> pace;
  if (limits.minBytesPerSecond > 0 && !head.is_done()) pace.emplace(limits.minBytesPerSecond, limits.rateWindow);
  BodyPace* paced = pace ? &*pace : nullptr;
  if (!paced) stream.expires_never();  // no rate asked for: the body may take its time
  // Two statements, not one conditional: g++ 12 mishandles co_await inside ?:.
  std::optional<BodyRead> out;
  if (limits.spoolAbove > 0 && !head.is_done())
    out.emplace(co_await readToSpool(stream, buffer, head, limits, paced, fileWork));
  else
    out.emplace(co_await readToMemory(stream, buffer, head, limits, paced));
  stream.expires_never();
  co_return std::move(*out);
}

}  // namespace halyx::http
