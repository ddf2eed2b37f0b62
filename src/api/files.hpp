// File sharing: uploads stored under random names (in data/uploads by default), and their download.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/api_deps.hpp"
#include "foundation/apiframe/api.hpp"
#include "storage/uploads.hpp"

namespace halyx::api {

inline constexpr uint64_t kMaxUploadBytes = 10ull << 20;  // the whole request body
// Upload bodies above this are written to a temporary file as they arrive, not held in memory.
inline constexpr uint64_t kUploadInMemoryBytes = 1 << 20;

// The action of POST /api/files/upload.
apiframe::ActionResult uploadFile(const Deps& d, apiframe::Args& a, http::HttpContext& ctx);

struct UploadResult {
  std::string error;  // empty on success
  std::string filename, url;
};
// Stores one uploaded file under a new random name with its (allowed) extension.
UploadResult handleFileUpload(storage::Uploads& uploads, const http::FormFile& file, std::string_view clientName);

// GET /api/files/<stored name>: the file as an attachment, or 400/404 with a JSON error text.
// Runs on the blocking pool.
boost::asio::awaitable<void> DownloadFileHandler(boost::asio::thread_pool& pool, storage::Uploads& uploads,
                                                 http::HttpContext& ctx);

}  // namespace halyx::api
