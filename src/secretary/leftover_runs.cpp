// Replies an earlier process left unfinished: recorded as stopped once, then removed. And the
// replies still open at a clean stop, recorded as stopped the same way.
#include <filesystem>
#include <map>

#include "core/text_forms.hpp"

#include "core/safe_name.hpp"
#include "foundation/logger/log.hpp"
#include "platform/random.hpp"
#include "secretary/secretary.hpp"
#include "storage/file_store.hpp"

namespace halyx::secretary {
namespace {

namespace fs = std::filesystem;

// A stop addressed to no one: it ends every run of the session and takes the pieces no run owns.
protocol::EnvelopeMessage stopEverything(const std::string& channel, const std::string& session, const char* reason) {
  boost::json::object data;
  data["reason"] = reason;
  return secretaryEnvelope(random::uuid4(), channel, session, "stop_stream", std::move(data));
}

}  // namespace

size_t Secretary::sweepLeftoverRuns(const SessionFilter& mine,
                                    const std::vector<std::pair<std::string, std::string>>& alsoSessions) {
  // By session, when its pieces were last written: the time its stopped reply is recorded with.
  std::map<std::pair<std::string, std::string>, int64_t> sessions;
  for (const auto& s : alsoSessions) sessions.emplace(s, text::unixMillis());
  std::error_code ec;
  for (const auto& channelDir : fs::directory_iterator(fileStore_.messagesDir(), ec)) {
    std::string channel = channelDir.path().filename().string();
    std::error_code partsError;
    for (const auto& e : fs::directory_iterator(channelDir.path() / "parts", partsError)) {
      std::string name = e.path().filename().string();
      std::optional<std::string> session;
      if (name.starts_with(storage::kRemovedPrefix)) {
        session = std::nullopt;
      } else if (auto ofRun = storage::sessionOfRunDir(name)) {
        session = ofRun;
      } else if (isSafePathComponent(name) && !name.empty()) {
        session = name;
      }
      if (!session && !name.starts_with(storage::kRemovedPrefix)) continue;
      if (session && (!mine || mine(channel, *session))) {
        std::error_code timeError;
        auto written = fs::last_write_time(e.path(), timeError);
        int64_t ms = timeError ? text::unixMillis()
                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::file_clock::to_sys(written).time_since_epoch())
                                     .count();
        auto& at = sessions[{channel, *session}];
        at = std::max(at, ms);
        continue;
      }
      if (session) continue;
      // A removal cut short: the pieces were joined already, only the directory is left. Whose
      // it was cannot be told from its name alone when that was cut, so any node may remove it.
      std::error_code removeError;
      fs::remove_all(e.path(), removeError);
      if (removeError)
        Log("Secretary: failed to remove {{dir}}: {{e}}", "dir", e.path().string(), "e", removeError.message());
    }
  }
  for (const auto& [s, at] : sessions) {
    auto stop = stopEverything(s.first, s.second, "unfinished");
    stop.unixMillis = at;
    // A sweep cut short by another crash may have written the reply already.
    (void)OnMessage(stop, {}, Repeats::Leftover);
  }
  if (!sessions.empty())
    Log("Secretary: {{n}} sessions have replies left unfinished; they are recorded as stopped", "n", sessions.size());
  return sessions.size();
}

bool Secretary::DrainEndingOpenRuns(std::chrono::steady_clock::time_point deadline) {
  if (!Drain(deadline)) return false;
  std::vector<std::pair<std::string, std::string>> open;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, s] : openRunSessions_) open.emplace_back(s.channel, s.session);
  }
  for (const auto& [channel, session] : open) (void)OnMessage(stopEverything(channel, session, "server_stopping"), {});
  if (!open.empty()) Log("Secretary: {{n}} replies still streamed at the stop are recorded as stopped", "n", open.size());
  return Drain(deadline);
}

}  // namespace halyx::secretary
