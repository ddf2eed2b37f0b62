/*
 * Stores an uploaded form part under a name in the upload directory and sends it back on request.
 * Saving takes the bytes from the request's temporary file when the part has one, otherwise from
 * memory, and unlinks the target when the write fails. Serving refuses a name that stat cannot
 * find or that is a directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http/body_spool.hpp"
#include "platform/http/file_serving.hpp"
#include "storage/fs_util.hpp"
#include "storage/uploads.hpp"

namespace halyx::storage {

namespace {

// The bytes of a part kept in the request's temporary file, copied file to file.
Status copyFromSpool(const http::FormFile& file, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  Status copied = file.spool->copyTo(file.offset, file.size, fd);
  // The descriptor is closed either way, but a close error is reported only when the copy
  // succeeded; otherwise the copy's own error is returned.
  if (::close(fd) != 0 && copied) return fail(Error::fromErrno("close", path, errno));
  return copied;
}

}  // namespace

Status FileUploads::save(const std::string& name, const http::FormFile& file) {
  if (!makeDirs(dir_)) return fail("failed to create upload directory");
  std::string path = dir_ + "/" + name;
  if (!(file.spool ? copyFromSpool(file, path) : writeFile(path, file.data))) {
    ::unlink(path.c_str());  // no partial file stays behind
    return fail("failed to save file");
  }
  return {};
}

Status FileUploads::serve(const http::Request& req, http::Response& res, const std::string& name) {
  std::string path = dir_ + "/" + name;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return fail("file not found");
  return http::serveFile(req, res, path);
}

}  // namespace halyx::storage
