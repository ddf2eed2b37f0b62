#include "foundation/llm/client.hpp"

#include <boost/json/parse.hpp>

#include "foundation/checks/checks.hpp"
#include "platform/http_client.hpp"
#include "platform/metrics/catalog.hpp"
#include "platform/json_read.hpp"
#include "platform/json_writer.hpp"
#include "core/text_forms.hpp"

namespace bj = boost::json;

namespace halyx::llm {
namespace {

constexpr int kDefaultMaxCalls = 25;

int64_t nowSecs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool isDigits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The length of one "[YYYY-MM-DDThh:mm:ss(Z|±hh:mm)]" at the start of s, or 0.
size_t stampLength(std::string_view s) {
  // The shortest stamp, "[2025-03-14T09:30:12Z]", has 22 characters; the test for 21 is what makes
  // the read of s[20] below valid. Only the shape counts: the digits are not checked for a real
  // date.
  if (s.size() < 21 || s[0] != '[') return 0;
  if (!isDigits(s, 1, 4) || s[5] != '-' || !isDigits(s, 6, 2) || s[8] != '-' || !isDigits(s, 9, 2) || s[11] != 'T' ||
      !isDigits(s, 12, 2) || s[14] != ':' || !isDigits(s, 15, 2) || s[17] != ':' || !isDigits(s, 18, 2))
    return 0;
  size_t i = 20;
  if (s[i] == 'Z') {
    ++i;
  } else if ((s[i] == '+' || s[i] == '-') && isDigits(s, i + 1, 2) && i + 3 < s.size() && s[i + 3] == ':' &&
             isDigits(s, i + 4, 2)) {
    // An offset takes six characters: in "+02:00" the sign is at 20 and the closing bracket at 26,
    // for a length of 27.
    i += 6;
  } else {
    return 0;
  }
  return i < s.size() && s[i] == ']' ? i + 1 : 0;
}

// The text without its leading run of time stamps, each followed by optional white space.
std::string_view withoutStamps(std::string_view s) {
  while (size_t n = stampLength(s)) {
    s.remove_prefix(n);
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\f'))
      s.remove_prefix(1);
  }
  return s;
}

// A "tool" message answering one call.
Message toolAnswer(const ToolCall& call, std::string text) {
  Message answer = Message::text("tool", std::move(text), nowSecs());
  answer.toolCallID = call.id;
  return answer;
}

}  // namespace

std::string requestURL(const std::string& endpoint) {
  if (endpoint.ends_with("/chat/completions")) return endpoint;
  return endpoint + (endpoint.ends_with('/') ? "" : "/") + "chat/completions";
}

Message withTimestamp(const Message& m) {
  Message out = m;
  // The stamps go on a copy, so the history keeps the texts as they came. Old stamps are cut
  // first, since a reply may repeat the format it was shown and would otherwise carry two.
  std::string stamp = "[" + text::rfc3339(text::SysTime(std::chrono::seconds(m.unixSecs))) + "] ";
  for (auto& part : out.content)
    if (part.type == "text") part.text = stamp + std::string(withoutStamps(part.text));
  return out;
}

std::string encodeRequest(const std::vector<Message>& conversation, const std::string& model, int64_t maxTokens,
                          const std::string& reasoning) {
  json::Writer w;
  w.beginObject();
  // The keys are put in byte order by hand, so a new one must be added at its sorted place.
  // Without a positive limit the key is left out.
  if (maxTokens > 0) w.memberInt("max_tokens", maxTokens);
  w.key("messages").beginArray();
  for (const auto& m : conversation) writeMessage(w, withTimestamp(m));
  w.endArray();
  w.member("model", model).memberInt("n", 1);
  if (!reasoning.empty() && reasoning != "auto") w.member("reasoning_effort", reasoning);
  w.endObject();
  return w.take() + "\n";
}

Result<Reply> decodeReply(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return fail("invalid reply: " + ec.message());
  if (!v.is_object()) return fail("invalid reply: not a JSON object");
  const auto& o = v.get_object();
  Reply r;
  r.response.id = json::textMember(o, "id");
  r.response.created = json::integerMember(o, "created");
  r.response.model = json::textMember(o, "model");
  if (auto it = o.find("usage"); it != o.end() && it->value().is_object()) {
    const auto& u = it->value().get_object();
    r.response.usage = {json::integerMember(u, "prompt_tokens"), json::integerMember(u, "completion_tokens"), json::integerMember(u, "total_tokens")};
  }
  auto choices = o.find("choices");
  // A missing, null or empty list is reported as "empty choice"; another type, such as a string,
  // gets its own message.
  if (choices != o.end() && !choices->value().is_array() && !choices->value().is_null())
    return fail("invalid reply: choices is not an array");
  if (choices == o.end() || choices->value().is_null() || choices->value().get_array().empty())
    return fail("empty choice");
  const auto& first = choices->value().get_array().front();
  if (!first.is_object()) return fail("invalid reply: a choice is not an object");
  auto msg = first.get_object().find("message");
  // Gives the text readMessage would give for an empty role.
  if (msg == first.get_object().end()) return fail("invalid role: ");
  auto m = readMessage(msg->value());
  if (!m) return fail(m.error());
  r.message = std::move(*m);
  r.response.finishReason = json::textMember(first.get_object(), "finish_reason");
  return r;
}

Result<std::unique_ptr<Client>> Client::New(const std::string& apiKey, const std::string& endpoint,
                                            ClientOptions opts) {
  if (apiKey.empty()) return fail("api key cannot be empty");
  if (endpoint.empty()) return fail("base url cannot be empty");
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Client>(new Client(apiKey, requestURL(endpoint), opts));
}

Client::Client(std::string apiKey, std::string url, ClientOptions opts)
    : apiKey_(std::move(apiKey)), baseURL_(std::move(url)), opts_(opts) {}

void Client::SetModel(const std::string& model, const std::string& reasoning) {
  std::lock_guard lk(mu_);
  model_ = model;
  reasoning_ = reasoning;
}

std::vector<Message> Client::history() const {
  std::lock_guard lk(mu_);
  return history_.load();
}

Result<Reply> Client::Emit(const Context& ctx, Message msg) {
  std::lock_guard lk(mu_);
  if (model_.empty()) {
    std::optional<Error> err;
    checks::Catch(&err, [] { checks::raise(Error("model cannot be empty")); });
    return fail(*err);
  }
  int limit = opts_.maxCalls > 0 ? opts_.maxCalls : kDefaultMaxCalls;
  msg.unixSecs = nowSecs();
  std::vector<Message> fresh{std::move(msg)};
  for (int round = 0; round < limit; ++round) {
    Result<Reply> last = emit(ctx, std::move(fresh));
    if (!last) return last;
    const Message& reply = last->message;
    if (last->response.finishReason != "tool_calls" || reply.toolCalls.empty()) return last;
    fresh.clear();
    // With a limit of 25, the answers built after the 25th reply are never sent, and the history
    // then ends with unanswered calls; the next Emit closes them through emit.
    for (const auto& call : reply.toolCalls)
      fresh.push_back(toolAnswer(call, "ERROR: unknown tool: " + call.function.name));
  }
  // The exchanges are used up; only the error is returned (callers have no use for the last reply).
  return fail("max tool call rounds exceeded");
}

Result<Reply> Client::emit(const Context& ctx, std::vector<Message> fresh) {
  std::optional<Error> err;
  Reply reply;
  checks::Catch(&err, [&] {
    std::vector<Message> conversation;
    for (auto& m : history_.load()) {
      if (m.role == "system" && !conversation.empty() && conversation.front().role == "system")
        conversation.front() = std::move(m);
      else if (m.role == "system")
        conversation.insert(conversation.begin(), std::move(m));
      else
        conversation.push_back(std::move(m));
    }
    if (!fresh.empty() && fresh.front().role == "user" && !conversation.empty() &&
        conversation.back().role == "assistant" && !conversation.back().toolCalls.empty()) {
      std::vector<Message> interrupted;
      for (const auto& call : conversation.back().toolCalls)
        interrupted.push_back(toolAnswer(call, "ERROR: tool call was interrupted, please retry"));
      fresh.insert(fresh.begin(), interrupted.begin(), interrupted.end());
    }
    conversation.insert(conversation.end(), fresh.begin(), fresh.end());

    httpclient::PostOptions post{.headers = {"Content-Type: application/json", "Authorization: Bearer " + apiKey_},
                                 .deadline = ctx.deadline,
                                 .idleLimit = opts_.idleTime,
                                 .cancelled = ctx.cancelled};
    const auto started = std::chrono::steady_clock::now();
    auto answer = httpclient::post(baseURL_, encodeRequest(conversation, model_, opts_.maxTokens, reasoning_), post);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    metrics::llmCalls().done(!answer                  ? metrics::Outcome::Error
                             : answer->status == 200 ? metrics::Outcome::Ok
                                                     : metrics::Outcome::Refused,
                             took.count());
    auto res = checks::Ensure(std::move(answer));
    if (res.status != 200) checks::raise(Error(res.statusLine + "\n\n" + res.body));
    reply = checks::Ensure(decodeReply(res.body));
    reply.message.model = reply.response.model;
    reply.message.unixSecs = nowSecs();
    fresh.push_back(reply.message);
    history_.append(fresh);
  });
  if (err) return fail(*err);
  return reply;
}

}  // namespace halyx::llm
