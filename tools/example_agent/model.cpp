/*
 * Sends a conversation to a chat-completion service and hands the answer on as it arrives.
 * streamAnswer() posts the request and gives the received bytes to an EventStreamReader, which
 * cuts them into lines and passes each piece of text to the callback. The outcome is judged only
 * after the stream has ended.
 */
#include "model.hpp"

#include <boost/json.hpp>

#include "platform/http_client.hpp"
#include "platform/json_writer.hpp"

namespace halyx::agent {

namespace bj = boost::json;

namespace {

constexpr auto kAnswerLimit = std::chrono::minutes(5);
constexpr auto kIdleLimit = std::chrono::seconds(60);

// Accepts a base or a full address: endings "/v1" and "/v1/" both become "/v1/chat/completions".
std::string completionsURL(const std::string& endpoint) {
  if (endpoint.ends_with("/chat/completions")) return endpoint;
  return endpoint + (endpoint.ends_with('/') ? "" : "/") + "chat/completions";
}

}  // namespace

// Network chunks can end in the middle of a line, so only lines closed by a newline are read and
// the rest waits in pending_ for the next call. The erase comes after the loop because each l is a
// view into pending_.
bool EventStreamReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view l(pending_.data() + start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!line(l)) return false;
  }
  pending_.erase(0, start);
  return true;
}

// Returns false only for data that is not the expected JSON, which makes streamAnswer() stop
// reading. A choice without text in its delta is valid and adds nothing.
bool EventStreamReader::line(std::string_view l) {
  if (!l.starts_with("data:")) return true;  // blank lines, comments, event names
  l.remove_prefix(5);
  while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  if (l == "[DONE]") {
    done_ = true;
    return true;
  }
  boost::system::error_code ec;
  bj::value v = bj::parse(l, ec);
  if (ec || !v.is_object()) return false;
  auto* choices = v.get_object().if_contains("choices");
  if (!choices || !choices->is_array()) return false;
  for (const auto& choice : choices->get_array()) {
    if (!choice.is_object()) return false;
    auto* delta = choice.get_object().if_contains("delta");
    if (!delta || !delta->is_object()) continue;
    if (auto* content = delta->get_object().if_contains("content"); content && content->is_string())
      onText_(content->get_string());
  }
  return true;
}

Status streamAnswer(const ModelSettings& settings, const std::vector<Turn>& conversation, const std::atomic<bool>& cancelled,
                    const std::function<void(std::string_view)>& onText) {
  json::Writer w;
  w.beginObject().member("model", settings.model).key("messages").beginArray();
  for (const auto& t : conversation) w.beginObject().member("role", t.role).member("content", t.content).endObject();
  w.endArray().memberBool("stream", true).endObject();
  httpclient::PostOptions opts{.headers = {"Content-Type: application/json", "Accept: text/event-stream"},
                                 .deadline = std::chrono::steady_clock::now() + kAnswerLimit,
                                 .idleLimit = kIdleLimit,
                                 .cancelled = &cancelled};
  if (!settings.apiKey.empty()) opts.headers.push_back("Authorization: Bearer " + settings.apiKey);
  EventStreamReader reader(onText);
  bool malformed = false;
  auto res = httpclient::postStream(completionsURL(settings.endpoint), w.take(), opts, [&](std::string_view bytes) {
    if (reader.feed(bytes)) return true;
    malformed = true;
    return false;
  });
  // Tested first so that a stopped request, however it ended, gives no error to show.
  if (cancelled) return {};
  if (!res) return fail("The model service could not be reached (" + res.error().message() + ")");
  if (res->status < 200 || res->status > 299) return fail("The model service answered " + res->statusLine);
  // A stream that ends without "[DONE]" counts as cut short, even if text has already gone out.
  if (malformed || !reader.done()) return fail("The model service sent a stream that could not be read");
  return {};
}

}  // namespace halyx::agent
