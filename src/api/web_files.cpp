#include "api/web_files.hpp"

#include "api/logout.hpp"

#include "api/token_check.hpp"
#include "auth/adapter.hpp"
#include "foundation/apiframe/cookies.hpp"
#include "core/path_clean.hpp"
#include "platform/http/http_context.hpp"

namespace halyx::api {

namespace embedded {
struct File {
  std::string_view name;
  std::string_view bytes;
};
// Generated at build time from frontend/.
extern const File kFiles[];
extern const size_t kFileCount;
}  // namespace embedded

namespace bhttp = boost::beast::http;
using apiframe::ActionResult;

namespace {

constexpr std::string_view kUserNamePlaceholder = "{{.UserName}}";
// How soon the page shown while the user service is not answering asks again.
constexpr int kRetrySeconds = 5;
constexpr std::string_view kRetryPage =  // refreshes after kRetrySeconds, without a script
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"5\">"
    "<title>Parlora</title></head>\n<body><p>The sign-in service is not answering. This page tries again in a few "
    "seconds.</p></body></html>\n";

bool validName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view element = name.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
    if (name.empty()) return false;  // a trailing slash
  }
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

ActionResult renderPage(http::HttpContext& ctx, std::string_view file, const std::string& username) {
  std::string page(file);
  std::string user = htmlEscape(username);
  for (size_t at = page.find(kUserNamePlaceholder); at != std::string::npos;
       at = page.find(kUserNamePlaceholder, at + user.size()))
    page.replace(at, kUserNamePlaceholder.size(), user);
  ctx.response.body() = std::move(page);
  return apiframe::Done{};
}

// The user service gave no answer: a short page that asks again after a few seconds, the
// cookie kept.
ActionResult retryLater(http::HttpContext& ctx) {
  ctx.response.result(bhttp::status::service_unavailable);
  ctx.response.set(bhttp::field::content_type, "text/html; charset=utf-8");
  ctx.response.set(bhttp::field::retry_after, std::to_string(kRetrySeconds));
  ctx.response.body() = std::string(kRetryPage);
  return apiframe::Done{};
}



// The chat page for the token's user: rendered when the token is a human's; the sign-in page
// when it is refused. Only a definite refusal of the browser's own cookie deletes it: a link
// cannot sign anyone out, and neither can an outage of the user service, which gets a page
// that tries again.
// `ownCookie`: the token is the cookie's; `fallback`: the cookie's token, to try when another
// one is refused.
ActionResult openPage(const auth::Adapter& adapter, http::HttpContext& ctx, std::string_view page, std::string token,
                      bool ownCookie, std::optional<std::string> fallback) {
  return checkToken(adapter, std::move(token),
                    [&adapter, &ctx, page, ownCookie, fallback](const auth::Verification& v) -> ActionResult {
                      if (v.info && v.info->kind == "human") return renderPage(ctx, page, v.info->username);
                      if (fallback) return openPage(adapter, ctx, page, *fallback, true, std::nullopt);
                      if (v.unanswered) return retryLater(ctx);
                      return redirectToLogin(ctx, ownCookie);
                    });
}

}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view name) {
  if (!validName(name)) return std::nullopt;
  for (size_t i = 0; i < embedded::kFileCount; ++i)
    if (embedded::kFiles[i].name == name) return embedded::kFiles[i].bytes;
  return std::nullopt;
}

std::string_view webContentType(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : last.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

ActionResult handleGUIFile(const Deps& d, apiframe::Args& a, http::HttpContext& ctx) {
  std::string_view target = ctx.request.target();
  std::string path;
  bool decoded = percentDecode(target.substr(0, target.find('?')), &path);
  std::string name = path.starts_with('/') ? path.substr(1) : path;
  if (name.empty() || name == "/") name = "index.html";
  auto file = decoded ? embeddedFile(name) : std::nullopt;
  if (!file) {
    ctx.replyText(bhttp::status::not_found, "not found");
    return apiframe::Done{};
  }
  std::string_view type = webContentType(name);
  ctx.response.set(bhttp::field::content_type, type);
  ctx.response.result(bhttp::status::ok);
  if (name.ends_with(".html") && name != "login.html") {
    // A token in the query wins over the cookie; when it is empty or refused, the browser's own
    // cookie still counts.
    std::string cookie = ctx.cookie("t").value_or("");
    std::string token = a.Get("t");
    if (token.empty()) token = cookie;
    if (token.empty() || !d.adapter) return redirectToLogin(ctx);
    std::optional<std::string> fallback;
    if (!cookie.empty() && cookie != token) fallback = cookie;
    return openPage(*d.adapter, ctx, *file, token, token == cookie, fallback);
  }
  if (name == "login.html") apiframe::DelCookie(ctx, "t");
  ctx.response.body() = std::string(*file);
  return apiframe::Done{};
}

}  // namespace halyx::api
