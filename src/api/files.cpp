/*
 * Stores uploads under random names and serves them back as attachments. An upload passes from
 * uploadFile, which checks the request, to handleFileUpload, which checks the extension, writes
 * the file and returns a URL; download takes such a URL apart again and maps it to the same
 * directory. Refused uploads come back as a 400 result, while download errors are written straight
 * into the response. Downloading touches the disk, so the coroutine hands it to the blocking pool.
 */
#include "api/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "core/ascii.hpp"
#include "core/path_clean.hpp"
#include "platform/blocking.hpp"
#include "platform/http/body_spool.hpp"
#include "platform/http/file_serving.hpp"
#include "platform/http/http_context.hpp"
#include "platform/random.hpp"
#include "storage/fs_util.hpp"

namespace halyx::api {

namespace bj = boost::json;
namespace bhttp = boost::beast::http;
using apiframe::ActionResult;
using apiframe::MakeReply;

namespace {

// Compared with a lower-cased extension, dot included; a name without an extension gives "", which
// is not listed and so is refused.
constexpr std::array<std::string_view, 11> kAllowedExtensions{".jpg", ".jpeg", ".png", ".gif", ".pdf", ".doc",
                                                              ".docx", ".txt", ".md", ".csv", ".xlsx"};
constexpr std::string_view kDownloadPrefix = "/api/files/";

ActionResult uploadError(std::string text) {
  return MakeReply(400).WithData(bj::value(bj::object{{"error", std::move(text)}}));
}

// The extension of the last path element, from its last "." on, lower-cased ("" without one).
std::string extensionOf(std::string_view name) {
  // Directories go first, so a dot in one is not taken for an extension: "v1.2/notes" gives "",
  // and "C:\pics\A.PNG" gives ".png".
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

void download(http::HttpContext& ctx) {
  // Every answer, the file's included: a browser must never run an upload as a page or script.
  ctx.response.set("X-Content-Type-Options", "nosniff");
  std::string_view target = ctx.request.target();
  std::string_view rawPath = target.substr(0, target.find('?'));
  std::string name;
  // The checks below work on the decoded name, so "%2e%2e/x" is seen as "../x". A target without
  // the prefix counts as undecoded and gets 400.
  bool decoded = rawPath.starts_with(kDownloadPrefix) && percentDecode(rawPath.substr(kDownloadPrefix.size()), &name);
  // Control characters (NUL among them) never name an upload.
  bool plain = std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  std::string clean = cleanPath(name);
  if (!decoded || !plain || clean.starts_with('/') || clean.find("..") != std::string::npos) {
    replyDownloadError(ctx, bhttp::status::bad_request, "invalid filename");
    return;
  }
  std::string path = std::string(kUploadDir) + "/" + clean;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    replyDownloadError(ctx, bhttp::status::not_found, "file not found");
    return;
  }
  ctx.response.set("Content-Disposition", "attachment; filename=" + clean);
  // The file can vanish or turn out unreadable after the stat. The header is then taken back, or a
  // browser would save the error text as a file.
  if (auto served = http::serveFile(ctx.request, ctx.response, path); !served) {
    ctx.response.erase("Content-Disposition");
    replyDownloadError(ctx, bhttp::status::not_found, "file not found");
  }
}

// The bytes of a part kept in the request's temporary file, copied file to file.
Status copyFromSpool(const http::FormFile& file, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  Status copied = file.spool->copyTo(file.offset, file.size, fd);
  // The descriptor is closed whether or not the copy worked, and a close error is reported only
  // when there is no earlier one to hide.
  if (::close(fd) != 0 && copied) return fail(Error::fromErrno("close", path, errno));
  return copied;
}

}  // namespace

UploadResult handleFileUpload(const http::FormFile& file, std::string_view clientName) {
  std::string ext = extensionOf(clientName);
  if (std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), ext) == kAllowedExtensions.end())
    return {.error = "file type not allowed"};
  // The client's name never reaches the path, only its checked extension does; the UUID keeps
  // uploads of the same name apart.
  std::string stored = random::uuid4() + ext;
  if (!storage::makeDirs(kUploadDir)) return {.error = "failed to create upload directory"};
  std::string path = std::string(kUploadDir) + "/" + stored;
  if (!(file.spool ? copyFromSpool(file, path) : storage::writeFile(path, file.data))) {
    ::unlink(path.c_str());  // no partial file stays behind
    return {.error = "failed to save file"};
  }
  return {.filename = std::string(clientName), .url = std::string(kDownloadPrefix) + stored};
}

ActionResult uploadFile(apiframe::Args& a, http::HttpContext& ctx) {
  // Asked first: a body over the limit is not read, so the checks below could not give the right
  // reason.
  if (ctx.bodyTooLarge()) return uploadError("http: request body too large");
  if (!a.form) return uploadError("request Content-Type isn't multipart/form-data");
  auto field = a.form->files.find("file");
  if (field == a.form->files.end() || field->second.empty()) return uploadError("http: no such file");
  const http::FormFile& file = field->second.front();
  UploadResult r = handleFileUpload(file, file.filename);
  if (!r.error.empty()) return uploadError(r.error);
  return MakeReply(200).WithData(bj::value(bj::object{{"filename", r.filename}, {"url", r.url}}));
}

boost::asio::awaitable<void> DownloadFileHandler(boost::asio::thread_pool& pool, http::HttpContext& ctx) {
  co_await onBlockingPool(pool, [&] { download(ctx); });
}

}  // namespace halyx::api
