// halyx-dev-ums: a small user-management service for local runs and tests. It answers token
// verification, the sign-in specification and sign-in exactly as the hub relies on them.
#include <CLI/CLI.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include "foundation/logger/http_events.hpp"
#include "platform/http/http_context.hpp"
#include "platform/http/http_server.hpp"
#include "core/path_clean.hpp"
#include "platform/json_writer.hpp"
#include "platform/random.hpp"
#include "users.hpp"

namespace asio = boost::asio;
using namespace halyx;
using devums::User;

namespace {

// How long a sign-in token stays valid.
constexpr auto kTokenLifetime = std::chrono::hours(24);

// What a token stands for. It holds its own copy of the user, taken at sign-in.
struct Session {
  User user;
  int64_t expire;  // Unix seconds
};

// Holds the users and the tokens given out, and answers the three routes. login creates a token
// and verify looks it up. Tokens live only in memory, so a restart signs everyone out.
class Service {
 public:
  explicit Service(std::vector<User> users) : users_(std::move(users)) {}

  // Missing, unknown and expired tokens get the same answer. A token is still accepted during the
  // second in which it expires.
  void verify(http::HttpContext& ctx) {
    std::string token = ctx.query("t");
    std::lock_guard lk(m_);
    auto it = tokens_.find(token);
    if (token.empty() || it == tokens_.end() || it->second.expire < now()) {
      reply(ctx, 401, "invalid or expired token", nullptr);
      return;
    }
    // Refers into the map, so the lock has to stay held until the reply has been built.
    const Session& s = it->second;
    reply(ctx, 200, "ok", [&](json::Writer& w) {
      w.memberInt("id", s.user.id).member("name", s.user.name).member("login", s.user.login).memberInt("expire", s.expire);
    });
  }

  // Describes one way to sign in. The argument ids "login" and "password" are the form fields that
  // login reads, so both must change together.
  void spec(http::HttpContext& ctx) {
    reply(ctx, 200, "ok", [](json::Writer& w) {
      w.key("auths").beginArray().beginObject().memberInt("id", 1).member("type", "密码");
      w.key("args").beginArray();
      w.beginObject().member("id", "login").member("type", "text").member("hint", "用户名").endObject();
      w.beginObject().member("id", "password").member("type", "password").member("hint", "密码").endObject();
      w.endArray().endObject().endArray();
    });
  }

  void login(http::HttpContext& ctx) {
    auto form = parseForm(ctx.request);
    // A field missing from the form reads as an empty string. An unknown login and a wrong
    // password give the same answer, so the reply does not tell which logins exist.
    const User* found = nullptr;
    for (const auto& u : users_)
      if (u.login == form["login"]) found = &u;
    if (!found || !devums::checkPassword(*found, form["password"])) {
      reply(ctx, 401, "用户名或密码错误", nullptr);
      return;
    }
    std::string token = random::hex(32);
    {
      // The lock covers only the insertion, so checking a password does not hold up verify. The
      // expiry is now plus 24 hours, or 86400 seconds.
      std::lock_guard lk(m_);
      tokens_[token] = {*found, now() + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count()};
    }
    reply(ctx, 200, "ok", [&](json::Writer& w) {
      w.member("token", token).member("name", found->name).member("login", found->login);
    });
  }

 private:
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // {"code":..,"data":{..},"mesg":".."} with HTTP status 200, as the service always answers.
  template <class F>
  static void reply(http::HttpContext& ctx, int code, std::string_view mesg, F data) {
    json::Writer w;
    w.beginObject().memberInt("code", code).key("data").beginObject();
    // Passing nullptr leaves "data" as an empty object. The test is made at compile time, because
    // a nullptr could not be called.
    if constexpr (!std::is_same_v<F, std::nullptr_t>) data(w);
    w.endObject().member("mesg", mesg).endObject();
    ctx.replyJSON(http::bhttp::status::ok, w.take());
  }

  // Fields of an urlencoded or multipart form.
  static std::unordered_map<std::string, std::string> parseForm(const http::Request& req) {
    std::unordered_map<std::string, std::string> fields;
    std::string_view type = req[http::bhttp::field::content_type];
    const std::string& body = req.body();
    if (auto b = type.find("boundary="); type.starts_with("multipart/form-data") && b != std::string_view::npos) {
      // "boundary=" is nine characters long. For boundary=xyz the delimiter searched for in the
      // body is "--xyz".
      std::string boundary = "--" + std::string(type.substr(b + 9));
      // A part is the text between two neighbouring delimiters. The last delimiter has none after
      // it, so the loop ends there and the closing dashes are not taken for a part.
      for (size_t pos = body.find(boundary); pos != std::string::npos;) {
        size_t next = body.find(boundary, pos + boundary.size());
        if (next == std::string::npos) break;
        std::string part = body.substr(pos + boundary.size(), next - pos - boundary.size());
        auto nameAt = part.find("name=\"");
        auto headEnd = part.find("\r\n\r\n");
        if (nameAt != std::string::npos && headEnd != std::string::npos) {
          // The name starts six characters on, after name=", and runs to the next quote. A part
          // with name="login", a blank line and then ann gives fields["login"] = "ann".
          std::string name = part.substr(nameAt + 6, part.find('"', nameAt + 6) - nameAt - 6);
          std::string value = part.substr(headEnd + 4);
          // The line break before the next delimiter belongs to the delimiter, not to the value.
          if (value.ends_with("\r\n")) value.resize(value.size() - 2);
          fields[name] = value;
        }
        pos = next;
      }
      return fields;
    }
    // Each pass takes one pair up to the next "&". The last pair has no "&" after it and ends the
    // loop.
    for (size_t start = 0; start <= body.size();) {
      size_t amp = body.find('&', start);
      std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      // Must come before percent decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a
      // b+c".
      std::replace(pair.begin(), pair.end(), '+', ' ');
      auto eq = pair.find('=');
      std::string key, value;
      // Without "=" the whole pair is the key and its value stays empty. Pairs with an empty key
      // are dropped, and a repeated key keeps its last value.
      percentDecode(pair.substr(0, eq), &key);
      if (eq != std::string::npos) percentDecode(pair.substr(eq + 1), &value);
      if (!key.empty()) fields[key] = value;
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    return fields;
  }

  // Not changed after construction, so it is read without the lock.
  std::vector<User> users_;
  // Guards tokens_.
  std::mutex m_;
  std::unordered_map<std::string, Session> tokens_;
};

// Prepares the users file, then serves until SIGINT or SIGTERM. Returns 1 when the file cannot be
// written or read or the port cannot be opened, and 0 after a signal.
int serve(const std::string& usersPath, int port) {
  if (!std::filesystem::exists(usersPath)) {
    // First run: one demo user, whose password is shown this once and stored only as a hash.
    std::string password = random::hex(8);
    if (auto st = devums::saveUsers(usersPath, {devums::makeUser(1, "demo", "Demo", password)}); !st) {
      std::cerr << "ERROR: " << st.error().message() << "\n";
      return 1;
    }
    std::cout << "Created the demo user. Sign in with login \"demo\" and password \"" << password << "\"" << std::endl;
  }
  // Read back even when it was just written, so a first run and later runs start from the same
  // source.
  auto users = devums::loadUsers(usersPath);
  if (!users) {
    std::cerr << "ERROR: " << users.error().message() << "\n";
    return 1;
  }
  // The handlers keep a reference to this object, so it must outlive ioc.run().
  Service service(std::move(*users));
  http::Router router;
  // Wraps a plain method as a coroutine handler. The method runs to its end without suspending, so
  // the mutex is not held across a suspension. fn is captured by value because the parameter is
  // gone once route returns.
  auto route = [&](const char* pattern, void (Service::*fn)(http::HttpContext&)) {
    (void)router.handle(pattern, [&service, fn](http::HttpContext& ctx) -> asio::awaitable<void> {
      (service.*fn)(ctx);
      co_return;
    });
  };
  route("GET /api/um/token/verify", &Service::verify);
  route("GET /api/um/login/spec", &Service::spec);
  route("POST /api/um/login", &Service::login);

  asio::io_context ioc;
  // Takes any body the server's sign-in proxy forwards, so the proxy's own limit is what shows.
  http::HttpServer server(ioc, router, {.maxBodyBytes = 16 << 20}, logger::loggedHttpEvents());
  // Listening comes before the rest, so a port in use is reported and ends the program before it
  // claims to be listening.
  if (auto st = server.listen(static_cast<uint16_t>(port)); !st) {
    std::cerr << "ERROR: " << st.error().message() << "\n";
    return 1;
  }
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Stopping the context makes ioc.run() return, which is how serve gets to its final return.
  signals.async_wait([&](auto, int) { ioc.stop(); });
  // Only queues the accept loop; nothing is served until ioc.run() below.
  asio::co_spawn(ioc, server.serve(), asio::detached);
  std::cout << "halyx-dev-ums listening on :" << port << std::endl;
  ioc.run();
  return 0;
}

}  // namespace

// Either runs the service or adds one user to the file and exits. The --users option belongs to
// the program itself, so both subcommands work on the same file.
int main(int argc, char** argv) {
  CLI::App app("dev user service for halyx", "halyx-dev-ums");
  std::string usersPath = "users.yaml";
  app.add_option("-u,--users", usersPath, "users file")->capture_default_str();
  // Exactly one subcommand is required, so whatever is not serve further down must be add-user.
  app.require_subcommand(1);
  int port = 7010;
  auto* serveCmd = app.add_subcommand("serve", "answer sign-in and token verification requests");
  serveCmd->add_option("-p,--port", port, "TCP port")->capture_default_str();
  std::string login, name, password;
  // 0 stands for no id given.
  int64_t id = 0;
  auto* addCmd = app.add_subcommand("add-user", "add a user (a random password is made and shown when none is given)");
  addCmd->add_option("--login", login, "sign-in name")->required();
  addCmd->add_option("--name", name, "display name");
  addCmd->add_option("--password", password, "password");
  addCmd->add_option("--id", id, "numeric id (default: next free)");
  CLI11_PARSE(app, argc, argv);

  if (serveCmd->parsed()) return serve(usersPath, port);

  std::vector<User> users;
  // A missing file counts as an empty list, so users can be added before the first serve. The demo
  // user is then not made, because the file already exists.
  if (std::filesystem::exists(usersPath)) {
    auto loaded = devums::loadUsers(usersPath);
    if (!loaded) {
      std::cerr << "ERROR: " << loaded.error().message() << "\n";
      return 1;
    }
    users = std::move(*loaded);
  }
  // login looks users up by this name alone, so it has to be unique.
  for (const auto& u : users)
    if (u.login == login) {
      std::cerr << "ERROR: login " << login << " exists\n";
      return 1;
    }
  // With users 1 and 4 and no id given, id becomes 4 here and then 5 below, because 4 is taken.
  // With no users it goes from 0 to 1.
  if (id == 0)
    for (const auto& u : users) id = std::max(id, u.id);
  if (id == 0 || std::any_of(users.begin(), users.end(), [&](const User& u) { return u.id == id; })) ++id;
  // Noted before a random password fills the variable. Only a generated password is printed at the
  // end, not one the caller gave.
  bool shown = password.empty();
  if (shown) password = random::hex(8);
  users.push_back(devums::makeUser(id, login, name.empty() ? login : name, password));
  // Writes the whole list back, old users included. Success is reported only after the save.
  if (auto st = devums::saveUsers(usersPath, users); !st) {
    std::cerr << "ERROR: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "Added user " << login << " (id " << id << ")";
  if (shown) std::cout << " with password \"" << password << "\"";
  std::cout << std::endl;
  return 0;
}
