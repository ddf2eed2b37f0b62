// The HTTP routes of the API and the web client, registered on the process-wide router at start-up.
#pragma once

#include <string>

#include <boost/asio/thread_pool.hpp>

#include "api/api_deps.hpp"
#include "core/error.hpp"

namespace halyx::http {
class Router;
}
namespace halyx::httpclient {
class AsyncHttpClient;
}
namespace halyx::storage {
class Uploads;
}

namespace halyx::api {

// The web client's routes: POST /api/logout, the sign-in proxy under /api/um/ (to `umsBase`,
// through `outbound`) and the web files at /.
Status registerWebClient(const Deps& deps, const std::string& umsBase, http::Router& router,
                         boost::asio::thread_pool& pool, httpclient::AsyncHttpClient& outbound);
// The session and history API and the upload: /api/files/upload, /api/sessions,
// /api/sessions/{session_id}, /api/history/{channel}/{session_id}.
Status RegisterAPIs(const Deps& deps, http::Router& router, boost::asio::thread_pool& pool);
// The download of uploaded files under /api/files/.
Status registerDownload(http::Router& router, boost::asio::thread_pool& pool, storage::Uploads& uploads);

}  // namespace halyx::api
