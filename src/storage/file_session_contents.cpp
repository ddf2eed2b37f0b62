/*
 * Serves session contents from files by handing the work to the file store in files_. Reading and
 * compressing pass straight through, while removal and the size lookup first ask the store for the
 * session's path, which it refuses for names it does not accept, and then act on the file
 * themselves.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/logger/log.hpp"
#include "storage/session_contents.hpp"
#include "storage/session_writer.hpp"

namespace halyx::storage {

Result<MessagesView> FileSessionContents::llmReadyMessages(const std::string& channelID, const std::string& sessionID) {
  return files_.GetLLMReadyMessages(channelID, sessionID);
}

Result<MessagesView> FileSessionContents::userVisibleMessages(const std::string& channelID,
                                                              const std::string& sessionID) {
  return files_.GetUserVisibleMessages(channelID, sessionID);
}

Result<SessionFile> FileSessionContents::load(const std::string& channelID, const std::string& sessionID) {
  return files_.LoadSessionFile(channelID, sessionID);
}

Status FileSessionContents::compress(const std::string& channelID, const std::string& sessionID,
                                     const std::string& summary, int64_t originalCount,
                                     const std::vector<llm::Message>& recent) {
  return files_.CompressSessionMessages(channelID, sessionID, summary, originalCount, recent);
}

void FileSessionContents::remove(const std::string& channelID, const std::string& sessionID) {
  auto path = files_.sessionFilePath(channelID, sessionID);
  if (!path) return;  // a path outside data/messages is never touched
  // Under the file's lock, so a recording in progress cannot write the file anew afterwards.
  auto lock = files_.lockPath(*path);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    Log("SessionStore: failed to delete session file {{path}}: {{err}}", "path", *path, "err",
        Error::fromErrno("remove", *path, errno));
}

// Gives 0 both for a refused path and for a file that cannot be examined, so 0 does not prove that
// an empty file exists. No lock is taken: the size may be out of date as soon as it is returned.
int64_t FileSessionContents::bytesOf(const std::string& channelID, const std::string& sessionID) {
  auto path = files_.sessionFilePath(channelID, sessionID);
  struct stat st;
  return path && ::stat(path->c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Each call makes a new writer, owned by the caller.
std::unique_ptr<SessionAppender> FileSessionContents::appender() { return std::make_unique<SessionWriter>(files_); }

}  // namespace halyx::storage
