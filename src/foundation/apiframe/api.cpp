/*
 * Serves declared endpoints: picks a handler by HTTP verb, gathers arguments from headers,
 * cookies, body, query and path into one map, checks them against the handler's parameters, and
 * runs its actions in order until one answers. Actions run on the blocking pool, while an action
 * that must wait hands back an Await, which the coroutine awaits before the chain goes on. The Run
 * carries the position in the chain, the arguments and any pending wait between those steps.
 * Failures thrown by actions or waits end in one place, which turns them into a reply.
 */
#include "foundation/apiframe/api.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>
#include <set>

#include <boost/json/stream_parser.hpp>

#include "core/ascii.hpp"
#include "core/path_clean.hpp"
#include "core/text_forms.hpp"
#include "foundation/checks/checks.hpp"
#include "platform/blocking.hpp"
#include "platform/http/body_spool.hpp"
#include "platform/http/http_context.hpp"
#include "platform/http/router.hpp"
#include "platform/json_writer.hpp"
#include "platform/stacktrace.hpp"

namespace halyx::apiframe {

namespace bhttp = boost::beast::http;
using ArgMap = std::map<std::string, std::vector<std::string>>;

namespace {

// Guards the table of registered endpoints. apiTable() returns a bare reference, so the lock must
// be held for as long as the table is used.
std::mutex tableLock;
// A function-local static is built on first use, so registration does not depend on the
// initialization order of globals.
std::map<std::string, std::shared_ptr<const API>>& apiTable() {
  static std::map<std::string, std::shared_ptr<const API>> table;
  return table;
}

using ascii::lowered;

// Writes a failure raised inside an action to standard error with the call stack outside the
// libraries, one frame a line: where it was raised when it says so, else where it was caught.
void reportFailure(const std::string& what, const std::vector<std::string>& raisedAt) {
  std::string report = what;
  std::replace(report.begin(), report.end(), '\n', ' ');  // the failure on one line
  report += "\n";
  const auto& frames =
      raisedAt.empty() ? stacktrace::capture({"/foundation/apiframe/", "/platform/blocking", "/usr/include/"}, 32) : raisedAt;
  for (const auto& frame : frames) report += "- " + frame + "\n";
  std::cerr << report << std::flush;
}

// The body of a JSON request as arguments: strings as one text, arrays of strings as the list,
// any other value as its JSON text. One value is read; an empty body, null, and whatever follows
// the value add nothing.
Status addJSONBody(std::string_view body, ArgMap& all) {
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // A top-level number such as 12 is complete only once the parser hears that no more input
  // follows. Finishing also turns a truncated body into an error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return fail(ec.message());
  boost::json::value v = p.release();
  if (v.is_null()) return {};
  if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(v.is_array() ? "array" : "value") + " into an object");
  for (const auto& [key, member] : v.get_object()) {
    std::vector<std::string> values;
    if (member.is_string()) {
      values.emplace_back(member.get_string());
    } else if (member.is_array() &&
               std::all_of(member.get_array().begin(), member.get_array().end(), [](auto& e) { return e.is_string(); })) {
      // An empty array also comes here and gives an empty list, which checkParams treats like a
      // missing argument.
      for (const auto& e : member.get_array()) values.emplace_back(e.get_string());
    } else {
      // An array with even one element that is not a string is kept whole, as a single JSON text.
      json::Writer w;
      w.value(member);
      values.push_back(w.take());
    }
    // Names that differ only in case share one entry, and the later member replaces the earlier.
    all[lowered(key)] = std::move(values);
  }
  return {};
}

// Replaces the whole list of a name instead of adding to it, so the source added last wins.
void addForm(const http::FormValues& form, ArgMap& all) {
  for (const auto& [key, values] : form) all[lowered(key)] = values;
}

}  // namespace

std::string Key(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  return lowered(name);
}

// Looks the name up exactly as given, without Key(). A missing argument and an empty list both
// give an empty string.
std::string Args::Get(std::string_view name) const {
  auto it = args.find(std::string(name));
  return it == args.end() || it->second.empty() ? std::string() : it->second.front();
}

Reply RawPanicHandler(const std::string& failure, Language) { return RawReply(500).WithHelp(failure); }

// Leaves the failure text out of the reply; answerFailure has already written it to standard
// error.
Reply ApiPanicHandler(const std::string&, Language) { return MakeReply(500).WithHelp(kTechnicalIssue); }

// Parameters are stored under their key, which checkParams later looks up among the gathered
// arguments. A repeated key throws, and the parameters added before it stay.
Handler& Handler::WithParams(const std::vector<Param>& params) {
  for (const auto& p : params) {
    if (pars.contains(p.key())) throw DeclarationError("duplicated param: " + p.key());
    pars.emplace(p.key(), p);
  }
  return *this;
}

API::API(std::string_view endPoint) : endPoint_(endPoint) {
  if (!endPoint_.starts_with('/')) endPoint_.insert(endPoint_.begin(), '/');
  // Wildcards are {name} or {name...}, the name made of letters, digits and underscores.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // "/files/{id}/{rest...}" records id and rest. Braces that hold no name or other characters, as
  // in "{a-b}", are passed over and record nothing.
  for (size_t open = endPoint_.find('{'); open != std::string::npos; open = endPoint_.find('{', open + 1)) {
    size_t end = open + 1;
    while (end < endPoint_.size() && word(endPoint_[end])) ++end;
    size_t close = endPoint_.compare(end, 3, "...") == 0 ? end + 3 : end;
    if (end > open + 1 && close < endPoint_.size() && endPoint_[close] == '}')
      pathArgs_.push_back(endPoint_.substr(open + 1, end - open - 1));
  }
}

API& API::WithHandlers(std::vector<Handler> handlers) {
  for (auto& h : handlers) {
    // The verb is copied out before the handler is moved. A later handler for the same verb
    // replaces the earlier one.
    std::string verb = h.verb;
    handlers_.insert_or_assign(verb, std::move(h));
  }
  return *this;
}

Status API::Register(http::Router& router, boost::asio::thread_pool& pool, http::RouteOptions options) const {
  // The route works on its own copy, so changes made to this object afterwards do not reach it.
  // The pool is kept as a pointer and must outlive the route.
  auto api = std::make_shared<const API>(*this);
  auto* blocking = &pool;
  if (auto st = router.handle(endPoint_, [api, blocking](http::HttpContext& ctx) { return api->serve(ctx, *blocking); },
                             options);
      !st)
    return st;
  // Only a pattern that the router accepted is entered in the table.
  std::lock_guard lk(tableLock);
  apiTable()[endPoint_] = api;
  return {};
}

std::vector<std::string> registeredPatterns() {
  std::lock_guard lk(tableLock);
  std::vector<std::string> out;
  for (const auto& [pattern, api] : apiTable()) out.push_back(pattern);
  return out;
}

// Alternates between the blocking pool, where actions run, and this coroutine, where waits are
// awaited without holding a pool thread. The Run lives in the coroutine's frame, so the lambdas
// can refer to it while they are awaited.
boost::asio::awaitable<void> API::serve(http::HttpContext& ctx, boost::asio::thread_pool& pool) const {
  Run run;
  co_await onBlockingPool(pool, [&] { begin(ctx, run); });
  while (run.waiting) {
    // Moving from an optional leaves it engaged, so without the reset the loop would see the old
    // wait again. proceed() may then store a new one.
    Await waiting = std::move(*run.waiting);
    run.waiting.reset();
    std::optional<ActionResult> r;
    std::exception_ptr raised;
    try {
      r = co_await waiting.wait();
    } catch (...) {
      // Kept as a pointer because answerFailure rethrows it to find its type.
      raised = std::current_exception();
    }
    if (raised) {
      answerFailure(run, ctx, raised);
      co_return;
    }
    // The result of a wait counts as the result of the action that asked for it: it may answer,
    // wait again or let the next action run.
    if (take(run, ctx, std::move(*r))) co_await onBlockingPool(pool, [&] { proceed(run, ctx); });
  }
}

// Tries the exact verb first, then "*". Without either, OPTIONS gets an empty 200 and other verbs
// a 405.
void API::begin(http::HttpContext& ctx, Run& run) const {
  std::string verb(ctx.request.method_string());
  auto found = handlers_.find(verb);
  if (found == handlers_.end()) {
    // HEAD without a handler of its own is answered here, before "*" is tried, with the declared
    // verbs in Allow.
    if (ctx.request.method() == bhttp::verb::head && !handlers_.empty()) {
      std::vector<std::string> verbs;
      for (const auto& [v, h] : handlers_)
        if (v != "*") verbs.push_back(v);
      std::string allow;
      for (const auto& v : verbs) allow += (allow.empty() ? "" : ", ") + v;
      ctx.response.set(bhttp::field::date, text::httpDate(std::chrono::system_clock::now()));
      ctx.response.set(bhttp::field::allow, allow);
      ctx.response.result(bhttp::status::ok);
      return;
    }
    found = handlers_.find("*");
    if (found == handlers_.end()) {
      if (ctx.request.method() == bhttp::verb::options) {
        ctx.response.result(bhttp::status::ok);
        return;
      }
      ctx.replyText(bhttp::status::method_not_allowed, "Method Not Allowed");
      return;
    }
  }
  const Handler& h = found->second;
  Language lang = MatchPreferredLanguage(ctx.request[bhttp::field::accept_language]);
  ctx.response.set(bhttp::field::content_language, languageTag(lang));
  // The arguments are created before parsing because later replies, including those for failures,
  // read the language from them.
  Args& a = run.a.emplace(lang);
  ArgMap all;
  if (auto refusal = parseArgs(ctx, a, all)) {
    refusal->Emit(ctx, lang);
    return;
  }
  if (auto refusal = checkParams(h, a, all)) {
    refusal->Emit(ctx, lang);
    return;
  }
  // Set only once the arguments have passed, and needed by proceed(), take() and answerFailure().
  run.h = &h;
  // A handler without actions still checks its arguments first, so a missing one gives 400 rather
  // than 501.
  if (h.exec.empty()) {
    MakeReply(501).WithHelp("Not Implemented").Emit(ctx, lang);
    return;
  }
  proceed(run, ctx);
}

// Later sources replace earlier ones: x- headers, cookies, form or JSON body, query, path. With
// id=8 in the body and id=7 in the query, id is 7, unless a path wildcard named id sets it.
// Returns a reply only when the body, or the query of a form request, cannot be parsed.
std::optional<Reply> API::parseArgs(http::HttpContext& ctx, Args& a, ArgMap& all) const {
  const auto& req = ctx.request;
  // Headers come first, into an empty map: each x- header's values in order.
  for (const auto& field : req) {
    std::string name = Key(field.name_string());
    // "X-Token" is stored as "token"; a header sent twice keeps both values.
    if (name.starts_with("x-")) all[name.substr(2)].emplace_back(field.value());
  }
  // The first non-empty cookie of a name counts, as when one cookie is looked up ("t=; t=TOKEN"
  // is a browser holding a stale empty cookie beside the real one).
  std::set<std::string> seenCookies;
  for (auto& [name, value] : ctx.cookies()) {
    bool first = seenCookies.insert(name).second;
    // A repeated name already has its one-element list, so front() has something to read. A cookie
    // also replaces an x- header of the same name; cookie names keep their case.
    if (first || (all[name].front().empty() && !value.empty())) all[name] = {std::move(value)};
  }

  auto method = req.method();
  // A body over the route's limit was not read: the action answers it.
  if ((method == bhttp::verb::post || method == bhttp::verb::put || method == bhttp::verb::patch) && !ctx.bodyTooLarge()) {
    auto media = http::parseMediaType(req[bhttp::field::content_type]);
    std::string type = media ? media->type : "";
    Status parsed;
    if (type == "multipart/form-data") {
      auto boundary = media->params.find("boundary");
      if (boundary == media->params.end()) {
        parsed = fail("no multipart boundary param in Content-Type");
      } else if (auto form = ctx.spooledBody() ? http::parseMultipart(*ctx.spooledBody(), boundary->second)
                                               : http::parseMultipart(req.body(), boundary->second);
                 !form) {
        parsed = fail(form.error());
      } else {
        // Actions can reach the whole form through the arguments, while its values are also copied
        // into the map below.
        a.form = std::move(*form);
      }
    }
    if (parsed && (type == "multipart/form-data" || type == "application/x-www-form-urlencoded")) {
      // The query's fields count as form fields too; the body's come after them.
      std::string_view target = req.target();
      auto q = target.find('?');
      // For form requests the query is parsed strictly here, and a malformed escape refuses the
      // request.
      if (auto query = http::parseURLEncoded(q == std::string_view::npos ? "" : target.substr(q + 1)); !query)
        parsed = fail(query.error());
      else
        addForm(*query, all);
      if (parsed && type == "application/x-www-form-urlencoded") {
        if (auto body = http::parseURLEncoded(req.body()); !body)
          parsed = fail(body.error());
        else
          addForm(*body, all);
      }
      if (parsed && a.form) addForm(a.form->values, all);
    } else if (parsed && type == "application/json") {
      parsed = addJSONBody(req.body(), all);
    }
    if (!parsed) {
      boost::json::object data;
      data["func"] = "parseArgs";
      data["method"] = std::string(req.method_string());
      data["uri"] = std::string(req.target());
      return MakeReply(500).WithHelp(parsed.error().message()).WithData(boost::json::value(std::move(data)));
    }
  }

  // The query is read leniently: a pair with a malformed escape is skipped.
  addForm(http::parseQuery(req.target()), all);
  // Added last, so no query or body field can replace a value taken from the path.
  for (const auto& name : pathArgs_) all[lowered(name)] = {std::string(ctx.pathValue(name))};
  return std::nullopt;
}

// Moves declared parameters from the gathered map into the arguments. An optional one without a
// value or default gets no entry, so Get() returns an empty string for it.
std::optional<Reply> API::checkParams(const Handler& h, Args& a, ArgMap& all) const {
  for (const auto& [key, p] : h.pars) {
    std::vector<std::string> values;
    if (auto it = all.find(key); it != all.end()) {
      // Empty values do not count: "" and "a" leave just "a", and a list of empty strings is
      // treated as missing.
      for (auto& v : it->second)
        if (!v.empty()) values.push_back(std::move(v));
      all.erase(it);
    }
    if (values.empty()) {
      if (p.hasDefault()) {
        a.args[key] = {p.defaultValue()};
      } else if (p.required()) {
        Reply r(400, h.rawr);
        if (p.missingText().empty())
          r.WithHelp(kMissingArgument, key);
        else
          r.WithHelp(p.missingText());
        return r.WithData(std::string());
      }
      continue;
    }
    a.args[key] = std::move(values);
  }
  // Declared names were erased above, so what remains is what the request sent beyond them.
  a.xtra = std::move(all);
  return std::nullopt;
}

void API::proceed(Run& run, http::HttpContext& ctx) const {
  try {
    while (run.next < run.h->exec.size()) {
      // The position moves on before the action runs, so that a resumed chain starts with the next
      // action and take() can tell when the last one has run.
      ActionResult r = run.h->exec[run.next++](*run.a, ctx);
      if (!take(run, ctx, std::move(r))) return;
    }
  } catch (...) {
    answerFailure(run, ctx, std::current_exception());
  }
}

// Returns true when the next action should run. False means the request is answered or a wait is
// stored in the Run for serve() to pick up.
bool API::take(Run& run, http::HttpContext& ctx, ActionResult r) const {
  std::optional<Reply> answer;
  if (std::holds_alternative<Done>(r)) return false;
  if (auto* waiting = std::get_if<Await>(&r)) {
    run.waiting = std::move(*waiting);
    return false;
  }
  // A reply or an error ends the chain. A result that asks to go on after the last action gets a
  // 500, since nothing is left to answer the request.
  if (auto* reply = std::get_if<Reply>(&r)) answer = std::move(*reply);
  else if (auto* err = std::get_if<Error>(&r)) answer = MakeReply(500).WithHelp(err->message());
  else if (run.next == run.h->exec.size()) answer = MakeReply(500).WithHelp("action chain broken");
  if (!answer) return true;
  answer->Emit(ctx, run.a->i18n);
  return false;
}

// Rethrows the exception to sort it by type. A thrown Reply is an ordinary answer and is sent
// without a report.
void API::answerFailure(Run& run, http::HttpContext& ctx, std::exception_ptr raised) const {
  std::string failure;
  std::vector<std::string> raisedAt;
  try {
    std::rethrow_exception(raised);
  } catch (const Reply& r) {
    r.Emit(ctx, run.a->i18n);
    return;
  } catch (const checks::Failure& f) {
    failure = f.error().message();
    // Only this type brings its own stack; for the others raisedAt stays empty and reportFailure
    // captures one here.
    raisedAt = f.stack();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  reportFailure(failure, raisedAt);
  // The handler's own failure function decides what the client sees.
  run.h->errh(failure, run.a->i18n).Emit(ctx, run.a->i18n);
}

}  // namespace halyx::apiframe
