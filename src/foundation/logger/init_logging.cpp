#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "foundation/logger/log.hpp"
#include "foundation/logger/writer.hpp"

namespace fs = std::filesystem;

namespace halyx::logger {
namespace {

// Makes the directory absolute (written back), creates it, and proves that files can be
// created in it with a probe file that is removed at once.
Status checkPath(std::string& path) {
  std::error_code ec;
  path = fs::absolute(path, ec).lexically_normal().string();
  if (ec) return fail(Error(ec.message(), ec));
  fs::create_directories(path, ec);
  if (ec) return fail(Error("mkdir " + path + ": " + ec.message(), ec));
  std::random_device rd;
  std::string probe = (fs::path(path) / (".vesk_permission_" + std::to_string(rd()))).string();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("open", probe, errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

Status InitLogging(LogConfig* config) {
  LogConfig fallback{.debug = true};
  LogConfig& cfg = config ? *config : fallback;
  if (cfg.path.empty()) {
    installSink(std::make_shared<StderrHandler>());
  } else if (auto probe = checkPath(cfg.path); !probe) {
    if (!probe.error().isPermission() || cfg.debug) return probe;
    installSink(std::make_shared<StderrHandler>());
  } else {
    auto sink = RotatedHandler::create(cfg.path, cfg.split, cfg.keep);
    if (!sink) return fail(sink.error());
    installSink(*sink);
  }
  setDefaultTraceLevel(cfg.trace > 2 ? 2 : cfg.trace);
  return {};
}

}  // namespace halyx::logger
