/*
 * Keeps each upload whole in one row and answers downloads from that row, so a file's bytes pass
 * through memory in full in both directions. Saving takes them from the form or from its spool;
 * serving hands them to the shared HTTP code.
 */
#include "storage/pg/pg_uploads.hpp"

#include <chrono>

#include "platform/http/body_spool.hpp"
#include "platform/http/file_serving.hpp"
#include "storage/pg/pg_times.hpp"

namespace halyx::storage {

Status PgUploads::save(const std::string& name, const http::FormFile& file) {
  std::string spooled;
  std::string_view bytes = file.data;
  if (file.spool) {
    auto read = file.spool->read(file.offset, file.size);
    // A short read fails here, so that no row is written with part of a file.
    if (!read || read->size() != file.size) return fail("failed to save file");
    spooled = std::move(*read);
    bytes = spooled;
  }
  auto r = pool_->run("INSERT INTO uploads (name, body, modified_at) VALUES ($1, $2, $3)",
                      {std::string_view(name), pg::Bytes{bytes}, toNanos(std::chrono::system_clock::now())});
  if (!r) return fail("failed to save file");
  return {};
}

Status PgUploads::serve(const http::Request& req, http::Response& res, const std::string& name) {
  auto r = pool_->run("SELECT body, modified_at FROM uploads WHERE name = $1", {std::string_view(name)});
  if (!r) return fail(r.error());
  if (r->empty()) return fail("file not found");
  auto body = r->bytes(0, 0);
  if (!body) return fail(body.error());
  // Nanoseconds are cut to whole seconds: 1'700'000'000'900'000'000 becomes 1'700'000'000.
  int64_t seconds = r->integer(0, 1) / 1'000'000'000;
  return http::serveBytes(req, res, name, *body, seconds);
}

}  // namespace halyx::storage
