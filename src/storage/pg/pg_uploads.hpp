// Uploads in PostgreSQL (bytea, within the 10 MiB upload limit), so that a file uploaded through
// one node downloads from any other, answered exactly as the file backend answers.
#pragma once

#include "storage/pg/pg_database.hpp"
#include "storage/uploads.hpp"

namespace halyx::storage {

class PgUploads final : public Uploads {
 public:
  explicit PgUploads(PgPool pool) : pool_(std::move(pool)) {}
  Status save(const std::string& name, const http::FormFile& file) override;
  Status serve(const http::Request& req, http::Response& res, const std::string& name) override;

 private:
  PgPool pool_;
};

}  // namespace halyx::storage
