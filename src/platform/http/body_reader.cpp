#include "platform/http/body_reader.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>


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

// Runs one piece of file work on the pool and resumes the caller on its own executor with the
// result: a plain hand-off, no coroutine of its own on the pool.
template <class F>
auto onFilePool(asio::thread_pool& pool, F work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [&pool](auto handler, F work) {
        auto back = asio::get_associated_executor(handler);
        asio::post(pool, [work = std::move(work), handler = std::move(handler), back]() mutable {
          Status st = work();
          asio::post(back, [handler = std::move(handler), st = std::move(st)]() mutable { std::move(handler)(std::move(st)); });
        });
      },
      asio::use_awaitable, std::move(work));
}

// Where a spooled body's bytes go: memory until the body passes the spool size, then everything
// to the file, written on the file pool.
class SpoolTarget {
 public:
  SpoolTarget(BodyRead& out, const BodyLimits& limits, asio::thread_pool& fileWork)
      : out_(out), limits_(limits), fileWork_(fileWork) {}

  // Opens the file before any byte arrives (a body declared larger than the spool size).
  asio::awaitable<void> openFile() { co_await toFile({}); }
  asio::awaitable<void> keep(std::string_view got) {
    std::string& memory = out_.request.body();
    if (!out_.spool && memory.size() + got.size() <= limits_.spoolAbove) {
      memory.append(got);
      co_return;
    }
    if (!out_.spool && !memory.empty()) {
      std::string held = std::move(memory);
      memory.clear();
      co_await toFile(held);
      if (out_.spoolError) co_return;
    }
    co_await toFile(got);
  }

 private:
  asio::awaitable<void> toFile(std::string_view bytes) {
    Status st = co_await onFilePool(fileWork_, [this, bytes]() -> Status {
      if (!out_.spool) {
        auto spool = BodySpool::create(limits_.spoolDir);
        if (!spool) return std::unexpected(spool.error());
        out_.spool = std::move(*spool);
      }
      return out_.spool->append(bytes);
    });
    if (!st) out_.spoolError = st.error();
  }

  BodyRead& out_;
  const BodyLimits& limits_;
  asio::thread_pool& fileWork_;
};

asio::awaitable<BodyRead> readToSpool(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      bhttp::request_parser<bhttp::empty_body>& head, const BodyLimits& limits,
                                      BodyPace* pace, asio::thread_pool& fileWork) {
  constexpr size_t kChunkBytes = 64 << 10;
  // On the heap, keeping the coroutine frame small (g++ 12 warns, wrongly, of how asio frees
  // large frames).
  auto parser = std::make_unique<bhttp::request_parser<bhttp::buffer_body>>(std::move(head));
  auto& p = *parser;
  p.body_limit(limits.maxBytes);
  BodyRead out;
  out.request = Request(p.get().base());
  SpoolTarget target(out, limits, fileWork);
  if (p.content_length() && *p.content_length() > limits.spoolAbove) co_await target.openFile();
  // The chunk is filled before it is kept, so a file write (and the hop to it) moves a whole
  // chunk however small the reads.
  std::vector<char> chunk(kChunkBytes);
  size_t filled = 0;
  while (!out.ec && !out.spoolError && !p.is_done()) {
    p.get().body().data = chunk.data() + filled;
    p.get().body().size = chunk.size() - filled;
    out.ec = co_await readSome(stream, buffer, p, pace);
    filled = chunk.size() - p.get().body().size;
    if (out.ec || (filled < chunk.size() && !p.is_done())) continue;
    if (filled > 0) co_await target.keep(std::string_view(chunk.data(), filled));
    filled = 0;
  }
  noteLimit(out);
  if (out.tooLarge || out.spoolError) {
    out.request.body().clear();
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
  if (limits.spoolAbove > 0 && !head.is_done()) co_return co_await readToSpool(stream, buffer, head, limits, paced, fileWork);
  co_return co_await readToMemory(stream, buffer, head, limits, paced);
}

}  // namespace halyx::http
