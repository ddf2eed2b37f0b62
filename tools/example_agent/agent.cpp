/*
 * Keeps one WebSocket connection to the hub and turns incoming chat into streamed replies. run()
 * connects, starts writer() and passes each JSON object it reads to handle(), which starts or
 * stops a reply. The demo coroutine or a worker then feeds text through piece() and finish() into
 * send(), whose queue writer() empties. replies_, outbox_ and the plain flags have no lock: they
 * belong to ex_, so worker code must post there before touching them.
 */
#include "agent.hpp"

#include <iostream>

#include "platform/http_client.hpp"
#include "platform/json_read.hpp"
#include "platform/json_writer.hpp"
#include "demo_reply.hpp"

namespace halyx::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kDemoPause = 120ms;
constexpr auto kDemoThinking = 600ms;
constexpr auto kHistoryTimeout = std::chrono::seconds(10);
// A piece goes out once this many deltas of the model's text have arrived (or at the end).
constexpr int kDeltasPerPiece = 3;

using json::textMember;

}  // namespace

Agent::Agent(asio::any_io_executor ex, const Options& options, asio::thread_pool& workers)
    : ex_(ex), options_(options), workers_(workers), ws_(ex), wake_(ex) {
  // With this expiry a wait on wake_ ends only through cancel(), which makes the timer a signal to
  // writer().
  wake_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<std::string> Agent::run() {
  try {
    // make_address() takes numeric addresses only; a host name throws here and comes back as the
    // "hub not reachable" text.
    auto endpoint = tcp::endpoint(asio::ip::make_address(options_.host), static_cast<unsigned short>(options_.port));
    co_await beast::get_lowest_layer(ws_).async_connect(endpoint, asio::use_awaitable);
    co_await ws_.async_handshake(options_.host + ":" + std::to_string(options_.port), "/ws?api_key=" + options_.key,
                                 asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    co_return "hub not reachable (" + e.code().message() + ")";
  }
  connected_ = true;
  ws_.text(true);
  asio::co_spawn(ex_, writer(shared_from_this()), asio::detached);
  json::Writer join;
  join.beginObject().member("type", "join").member("channel", options_.channel).endObject();
  send(join.take());
  beast::flat_buffer buf;
  std::string why = "hub closed the connection";
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    boost::system::error_code parseError;
    bj::value v = bj::parse(beast::buffers_to_string(buf.data()), parseError);
    if (!parseError && v.is_object()) handle(v.as_object());
  }
  close();
  co_return why;
}

// Called by run() at its end and from outside to stop; closed_ makes a second call do nothing.
// Workers still hold their Reply after the map is cleared, so cancelled is how they learn to stop.
// Cancelling wake_ lets writer() see closed_ and return, and closing the socket makes a pending
// read fail, which ends run().
void Agent::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [session, reply] : replies_) reply->cancelled = true;
  replies_.clear();
  wake_.cancel();
  beast::get_lowest_layer(ws_).cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void Agent::handle(const bj::object& m) {
  std::string type = textMember(m, "type");
  if (type == "connected") {
    if (auto* data = m.if_contains("data"); data && data->is_object()) self_ = textMember(data->as_object(), "participant_id");
    std::cout << "example agent: connected as " << self_ << std::endl;
    return;
  }
  if (type == "join") {
    std::cout << "example agent: joined " << textMember(m, "channel") << std::endl;
    return;
  }
  auto* payload = m.if_contains("payload");
  if (!payload || !payload->is_object()) return;
  std::string kind = textMember(payload->as_object(), "type");
  std::string from = textMember(m, "from"), session = textMember(m, "session_id");
  if (kind == "stop_stream") {
    if (auto it = replies_.find(session); it != replies_.end()) {
      it->second->cancelled = true;  // the worker's request to the model ends now
      // The reply ends here without waiting for its producer; pieces that a worker posts later
      // find it finished and are dropped.
      finish(it->second);
    }
    return;
  }
  // Without these tests the agent could answer its own messages. Below, chat data with a status is
  // skipped too: streamed pieces carry one, as those built by chat() do.
  if (kind != "chat" || from == self_ || !from.starts_with("user_")) return;
  auto* data = payload->as_object().if_contains("data");
  if (!data || !data->is_object() || data->as_object().contains("status")) return;
  answer(textMember(m, "channel"), session, from, textMember(data->as_object(), "content"));
}

// A session has at most one reply under way: a new message cancels the old reply and finishes it
// with the text sent so far, before the new Reply takes its place in the map.
void Agent::answer(std::string channel, std::string session, std::string to, std::string said) {
  if (auto old = replies_.find(session); old != replies_.end()) {
    old->second->cancelled = true;
    finish(old->second);
  }
  auto reply = std::make_shared<Reply>();
  reply->channel = std::move(channel);
  reply->session = session;
  reply->to = std::move(to);
  replies_[session] = reply;
  if (options_.model.configured())
    answerWithModel(reply, std::move(said));
  else
    asio::co_spawn(ex_, answerWithDemo(shared_from_this(), reply, std::move(said)), asio::detached);
}

asio::awaitable<void> Agent::answerWithDemo(std::shared_ptr<Agent> self, std::shared_ptr<Reply> reply, std::string said) {
  asio::steady_timer pause(self->ex_);
  self->piece(reply, "Thinking…", "thinking");
  pause.expires_after(kDemoThinking);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  for (const auto& text : demoReply(said)) {
    if (reply->finished) co_return;
    self->piece(reply, text);
    pause.expires_after(kDemoPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  self->finish(reply);
}

// Blocks a worker thread on the history and the model, so the connection keeps reading meanwhile.
// Deltas are gathered in threes: with seven, flush() runs after the third and the sixth, and the
// call after the stream sends the last one. The end is posted after the pieces so that it also
// arrives after them.
void Agent::answerWithModel(std::shared_ptr<Reply> reply, std::string said) {
  // The conversation and the answer are fetched on a worker; what they produce comes back here.
  asio::post(workers_, [self = shared_from_this(), reply, said = std::move(said)] {
    std::vector<Turn> turns = self->conversation(reply->channel, reply->session, said);
    std::string pending;
    int deltas = 0;
    auto flush = [&] {
      if (pending.empty()) return;
      asio::post(self->ex_, [self, reply, text = std::move(pending)] { self->piece(reply, text); });
      pending.clear();
      deltas = 0;
    };
    Status st = streamAnswer(self->options_.model, turns, reply->cancelled, [&](std::string_view text) {
      pending.append(text);
      if (++deltas >= kDeltasPerPiece) flush();
    });
    flush();
    std::string error = st ? "" : st.error().message();
    asio::post(self->ex_, [self, reply, error] { self->finish(reply, error); });
  });
}

// Runs on a worker and reads only options_, which does not change after construction. If the
// request fails, the status is not 200 or the JSON has another shape, the model gets the current
// message alone.
std::vector<Turn> Agent::conversation(const std::string& channel, const std::string& session, const std::string& said) {
  // The session's history as the hub keeps it (earlier turns and summaries). The channel is
  // escaped twice: the hub decodes the path segment and then the channel once more.
  std::vector<Turn> turns;
  std::string url = "http://" + options_.host + ":" + std::to_string(options_.port) + "/api/history/" +
                    httpclient::queryEscape(httpclient::queryEscape(channel)) + "/" + httpclient::queryEscape(session) +
                    "?api_key=" + httpclient::queryEscape(options_.key);
  if (auto res = httpclient::get(url, kHistoryTimeout); res && res->status == 200) {
    boost::system::error_code ec;
    bj::value v = bj::parse(res->body, ec);
    if (!ec && v.is_object())
      if (auto* data = v.get_object().if_contains("data"); data && data->is_object())
        if (auto* messages = data->get_object().if_contains("messages"); messages && messages->is_array())
          for (const auto& m : messages->get_array())
            if (m.is_object()) turns.push_back({textMember(m.get_object(), "role"), textMember(m.get_object(), "content")});
  }
  // The message being answered may not be recorded yet.
  if (turns.empty() || turns.back().role != "user" || turns.back().content != said) turns.push_back({"user", said});
  return turns;
}

// Only "reply" pieces raise index and add to sent. A "thinking" piece goes out with index 0 and
// leaves no trace in the final text.
void Agent::piece(const std::shared_ptr<Reply>& reply, const std::string& content, const char* status) {
  if (reply->finished || closed_) return;
  bool isReply = std::string_view(status) == "reply";
  send(chat(*reply, content, status, isReply ? reply->index : 0));
  if (isReply) {
    ++reply->index;
    reply->sent += content;
  }
}

// Ends the reply with a message holding its whole text: after pieces "Hel" and "lo" with indexes 0
// and 1, it carries "Hello" and index 2. An error goes through piece() first, as piece() drops
// everything once finished is set, and so becomes part of that text.
void Agent::finish(const std::shared_ptr<Reply>& reply, const std::string& errorText) {
  if (reply->finished || closed_) return;
  // An error the person can read, never silence.
  if (!errorText.empty()) piece(reply, (reply->sent.empty() ? "" : "\n\n") + errorText);
  reply->finished = true;
  send(chat(*reply, reply->sent, "finished", reply->index));
  // Leaves a newer reply of the same session in place. The erase must stay last: handle() and
  // answer() pass a reference to the map's own pointer, which the erase destroys.
  if (auto it = replies_.find(reply->session); it != replies_.end() && it->second == reply) replies_.erase(it);
}

std::string Agent::chat(const Reply& r, const std::string& content, const char* status, int index) {
  json::Writer w;
  w.beginObject().member("channel", r.channel).member("session_id", r.session);
  w.key("to").beginArray().string(r.to).endArray();
  w.key("payload").beginObject().member("type", "chat").key("data").beginObject();
  w.member("content", content).memberInt("index", index).member("role", "assistant").member("status", status);
  w.endObject().endObject().endObject();
  return w.take();
}

// Beast allows one write at a time, so messages queue here and only writer() writes them. During a
// write the cancel() finds no waiter, and writer()'s inner loop picks the message up afterwards.
void Agent::send(std::string message) {
  if (closed_) return;
  outbox_.push_back(std::move(message));
  wake_.cancel();
}

asio::awaitable<void> Agent::writer(std::shared_ptr<Agent> self) {
  while (!self->closed_) {
    while (!self->outbox_.empty() && !self->closed_) {
      std::string next = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(next), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    // No other handler on ex_ runs between the empty check and this wait, so a send() cannot slip
    // in unnoticed.
    co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!self->closed_) self->wake_.expires_at(asio::steady_timer::time_point::max());
  }
}

}  // namespace halyx::agent
