// Where uploaded files are kept, whichever backend keeps them: data/uploads (the default,
// FileUploads) or PostgreSQL. Every call blocks: run it on the blocking pool.
#pragma once

#include <string>

#include "core/error.hpp"
#include "platform/http/form_reader.hpp"
#include "platform/http/http_context.hpp"

namespace halyx::storage {

class Uploads {
 public:
  virtual ~Uploads() = default;
  // Stores the part's bytes under `name` (a new name of the server's making), whole or not at
  // all; a failure's text is what the uploader is told.
  virtual Status save(const std::string& name, const http::FormFile& file) = 0;
  // Answers a download of `name` (a clean relative name) with the stored bytes; an error, the
  // response untouched, when there is no such upload.
  virtual Status serve(const http::Request& req, http::Response& res, const std::string& name) = 0;
};

// Uploads as files in one directory.
class FileUploads final : public Uploads {
 public:
  explicit FileUploads(std::string dir) : dir_(std::move(dir)) {}
  Status save(const std::string& name, const http::FormFile& file) override;
  Status serve(const http::Request& req, http::Response& res, const std::string& name) override;

 private:
  std::string dir_;
};

}  // namespace halyx::storage
