/*
 * Takes in shared files and hands them back as downloads. An upload is checked against a list of
 * extensions, stored under a random name and answered with a URL made of the download prefix and
 * that name. A download takes the name back out of the request path, refuses a malformed one with
 * 400, and lets the upload store fill the response on the blocking pool. The two halves share the
 * prefix, which has to match the route registered for downloads.
 */
#include "api/files.hpp"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "core/ascii.hpp"
#include "core/path_clean.hpp"
#include "platform/blocking.hpp"
#include "platform/http/http_context.hpp"
#include "platform/random.hpp"
#include "storage/uploads.hpp"

namespace halyx::api {

namespace bj = boost::json;
namespace bhttp = boost::beast::http;
using apiframe::ActionResult;
using apiframe::MakeReply;

namespace {

// Lower case with the leading dot, as extensionOf returns them. A name without an extension gives
// "", which is not listed and so is refused.
constexpr std::array<std::string_view, 11> kAllowedExtensions{".jpg", ".jpeg", ".png", ".gif", ".pdf", ".doc",
                                                              ".docx", ".txt", ".md", ".csv", ".xlsx"};
constexpr std::string_view kDownloadPrefix = "/api/files/";

ActionResult uploadError(std::string text) {
  return MakeReply(400).WithData(bj::value(bj::object{{"error", std::move(text)}}));
}

// The extension of the last path element, from its last "." on, lower-cased ("" without one).
std::string extensionOf(std::string_view name) {
  // The directories go first, so that a dot in one is not taken for the extension: "v1.2/readme"
  // gives "", "docs/Plan.PDF" gives ".pdf".
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ascii::lowered(name.substr(dot));
}

// {"error":"..."} as plain text with a line feed.
void replyDownloadError(http::HttpContext& ctx, bhttp::status status, std::string_view error) {
  ctx.replyText(status, "{\"error\":\"" + std::string(error) + "\"}");
}

void download(storage::Uploads& uploads, http::HttpContext& ctx) {
  // Every answer, the file's included: a browser must never run an upload as a page or script.
  ctx.response.set("X-Content-Type-Options", "nosniff");
  std::string_view target = ctx.request.target();
  std::string_view rawPath = target.substr(0, target.find('?'));
  std::string name;
  // Without the prefix nothing is decoded and the name stays empty; decoded is then false, which
  // refuses the request below.
  bool decoded = rawPath.starts_with(kDownloadPrefix) && percentDecode(rawPath.substr(kDownloadPrefix.size()), &name);
  // Control characters (NUL among them) never name an upload.
  bool plain = std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  // Cleaned after decoding, so that an escaped "%2e%2e" is seen by the check below as "..".
  std::string clean = cleanPath(name);
  if (!decoded || !plain || clean.starts_with('/') || clean.find("..") != std::string::npos) {
    replyDownloadError(ctx, bhttp::status::bad_request, "invalid filename");
    return;
  }
  // Set before serve, which is handed this response, and removed on failure so that the JSON error
  // does not arrive as an attachment.
  ctx.response.set("Content-Disposition", "attachment; filename=" + clean);
  if (auto served = uploads.serve(ctx.request, ctx.response, clean); !served) {
    ctx.response.erase("Content-Disposition");
    replyDownloadError(ctx, bhttp::status::not_found, "file not found");
  }
}

}  // namespace

UploadResult handleFileUpload(storage::Uploads& uploads, const http::FormFile& file, std::string_view clientName) {
  std::string ext = extensionOf(clientName);
  if (std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), ext) == kAllowedExtensions.end())
    return {.error = "file type not allowed"};
  // The client's name contributes only its listed extension, so two uploads of "a.txt" get
  // different stored names.
  std::string stored = random::uuid4() + ext;
  if (auto saved = uploads.save(stored, file); !saved) return {.error = saved.error().message()};
  return {.filename = std::string(clientName), .url = std::string(kDownloadPrefix) + stored};
}

ActionResult uploadFile(const Deps& d, apiframe::Args& a, http::HttpContext& ctx) {
  if (ctx.bodyTooLarge()) return uploadError("http: request body too large");
  if (!a.form) return uploadError("request Content-Type isn't multipart/form-data");
  auto field = a.form->files.find("file");
  if (field == a.form->files.end() || field->second.empty()) return uploadError("http: no such file");
  const http::FormFile& file = field->second.front();
  if (!d.uploads) return uploadError("failed to save file");
  UploadResult r = handleFileUpload(*d.uploads, file, file.filename);
  if (!r.error.empty()) return uploadError(r.error);
  return MakeReply(200).WithData(bj::value(bj::object{{"filename", r.filename}, {"url", r.url}}));
}

boost::asio::awaitable<void> DownloadFileHandler(boost::asio::thread_pool& pool, storage::Uploads& uploads,
                                                 http::HttpContext& ctx) {
  // The lambda's references stay valid because this coroutine is suspended until the download has
  // finished.
  co_await onBlockingPool(pool, [&] { download(uploads, ctx); });
}

}  // namespace halyx::api
