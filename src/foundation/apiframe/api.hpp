// The API framework: an endpoint is declared as a path, one handler per HTTP verb, the
// parameters each handler takes and a chain of actions. For every request the framework
// collects arguments (headers, cookies, body, query, path), checks the declared parameters, runs
// the actions off the I/O threads and writes what they answer. Declarations are made at start-up
// and only read afterwards.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.hpp"
#include "foundation/apiframe/language.hpp"
#include "foundation/apiframe/reply.hpp"
#include "platform/http/form_reader.hpp"
#include "platform/http/router.hpp"

namespace halyx::http {
class HttpContext;
}

namespace halyx::apiframe {

// A declaration that cannot work (a parameter declared twice, too many arguments): start-up fails.
class DeclarationError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Trims white space and lowers the case: every argument and parameter name goes through it.
std::string Key(std::string_view name);

// One text parameter of a handler.
class Param {
 public:
  Param(std::string_view key, std::string doc) : key_(Key(key)), doc_(std::move(doc)) {}

  // Required, reported with the standard missing text or the one given.
  Param& IsRequired() {
    req_ = true;
    return *this;
  }
  template <class... T>
  Param& IsRequired(const T&... missingTexts) {
    if constexpr (sizeof...(T) > 1) throw DeclarationError("IsRequired(): too many arguments");
    req_ = true;
    ((omm_ = std::string(missingTexts)), ...);
    return *this;
  }
  Param& WithDefault(std::string value) {
    def_ = std::move(value);
    hasDefault_ = true;
    return *this;
  }

  const std::string& key() const { return key_; }
  const std::string& doc() const { return doc_; }
  bool required() const { return req_; }
  bool hasDefault() const { return hasDefault_; }
  const std::string& defaultValue() const { return def_; }
  const std::string& missingText() const { return omm_; }

 private:
  std::string key_, doc_, def_, omm_;
  bool req_ = false, hasDefault_ = false;
};
inline Param NewParam(std::string_view key, std::string doc) { return Param(key, std::move(doc)); }

// The per-request state actions share.
class Args {
 public:
  explicit Args(Language lang) : i18n(lang) {}

  // The first value of the validated parameter `name`; "" when it has none (only declared
  // parameters are found).
  std::string Get(std::string_view name) const;

  std::map<std::string, std::vector<std::string>> args;  // validated parameters by key
  std::map<std::string, std::any> ctxt;                 // values earlier actions attached
  std::map<std::string, std::vector<std::string>> xtra;  // collected arguments no parameter claimed
  Language i18n;
  // The multipart form of the request, when it had one; its files view the request's body (in
  // memory or in its temporary file).
  std::optional<http::MultipartForm> form;
};

// What an action answers.
struct Continue {};  // go on with the next action
struct Done {};      // the chain ends; the action wrote its own response, if any
struct Await;        // the action waits for an outside service
using ActionResult = std::variant<Done, Reply, Continue, Error, Await>;
// An action that has to wait for an outside service answers Await: the framework awaits `wait`
// on the request's own executor, where waiting holds no thread, and takes what it answers as
// the action's answer (the actions after it run off the I/O threads again). `wait` must not
// block.
struct Await {
  std::function<boost::asio::awaitable<ActionResult>()> wait;
};
using Action = std::function<ActionResult(Args&, http::HttpContext&)>;
inline ActionResult next() { return Continue{}; }

// Answers a failure raised inside an action.
using PanicHandler = std::function<Reply(const std::string& failure, Language lang)>;
// A raw reply with code 500 whose message is the failure's text.
Reply RawPanicHandler(const std::string& failure, Language lang);
// An envelope with code 500 and the standard technical-issue message.
Reply ApiPanicHandler(const std::string& failure, Language lang);

class Handler {
 public:
  Handler(std::string verb, std::vector<Action> actions) : verb(std::move(verb)), exec(std::move(actions)) {}

  // Adds parameters; a name declared twice is a declaration error.
  Handler& WithParams(const std::vector<Param>& params);
  // Raw-reply mode, with the raw panic handler.
  Handler& WithRawReply() {
    rawr = true;
    errh = RawPanicHandler;
    return *this;
  }

  std::string verb;
  std::map<std::string, Param> pars;
  std::vector<Action> exec;
  bool rawr = false;
  PanicHandler errh = ApiPanicHandler;
};

inline Handler GET(std::vector<Action> actions) { return Handler("GET", std::move(actions)); }
inline Handler POST(std::vector<Action> actions) { return Handler("POST", std::move(actions)); }
inline Handler DELETE(std::vector<Action> actions) { return Handler("DELETE", std::move(actions)); }
// Any verb, or "*" for every verb that has no handler of its own.
inline Handler ANY(std::string verb, std::vector<Action> actions) { return Handler(std::move(verb), std::move(actions)); }

class API {
 public:
  explicit API(std::string_view endPoint);

  // A later handler for the same verb replaces the earlier one.
  API& WithHandlers(std::vector<Handler> handlers);
  // Mounts the API on the router under its pattern (every verb reaches it) and records it in the
  // process-wide table; actions run on `pool`.
  Status Register(http::Router& router, boost::asio::thread_pool& pool, http::RouteOptions options = {}) const;

  const std::string& endPoint() const { return endPoint_; }
  const std::vector<std::string>& pathArgs() const { return pathArgs_; }
  const std::map<std::string, Handler>& handlers() const { return handlers_; }

  // Answers one request (ServeHTTP): the handler's lookup, its arguments, its parameters and
  // its actions run on `pool`; an action's wait is awaited on the request's own executor.
  boost::asio::awaitable<void> serve(http::HttpContext& ctx, boost::asio::thread_pool& pool) const;

 private:
  // One request's way through its handler's chain of actions.
  struct Run {
    const Handler* h = nullptr;
    std::optional<Args> a;
    size_t next = 0;               // the next action to run
    std::optional<Await> waiting;  // what the last action waits for
  };
  // Finds the handler, collects and checks the arguments, and runs the chain as far as it goes
  // without waiting. Leaves `run.h` null when the request is answered already.
  void begin(http::HttpContext& ctx, Run& run) const;
  // Runs the actions from `run.next` on until one answers or waits.
  void proceed(Run& run, http::HttpContext& ctx) const;
  // Takes an action's answer: true when the chain goes on with the next action.
  bool take(Run& run, http::HttpContext& ctx, ActionResult r) const;
  // Answers a failure raised inside an action.
  void answerFailure(Run& run, http::HttpContext& ctx, std::exception_ptr raised) const;
  // Collects the request's arguments; a reply when the body cannot be read.
  std::optional<Reply> parseArgs(http::HttpContext& ctx, Args& a, std::map<std::string, std::vector<std::string>>& all) const;
  // Checks the handler's parameters; the failure reply when one fails.
  std::optional<Reply> checkParams(const Handler& h, Args& a, std::map<std::string, std::vector<std::string>>& all) const;

  std::string endPoint_;
  std::vector<std::string> pathArgs_;
  std::map<std::string, Handler> handlers_;
};

inline API New(std::string_view endPoint) { return API(endPoint); }

// The APIs registered so far, by pattern.
std::vector<std::string> registeredPatterns();

}  // namespace halyx::apiframe
