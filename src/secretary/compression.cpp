// Summarising sessions, telling the channel's agents, and retrying failed summaries.
#include <boost/asio/post.hpp>

#include "core/format.hpp"
#include "foundation/logger/log.hpp"
#include "platform/metrics/catalog.hpp"
#include "core/text_forms.hpp"
#include "secretary/secretary.hpp"
#include "storage/session_contents.hpp"
#include "storage/index.hpp"

namespace halyx::secretary {

void Secretary::startCompression(const std::string& channel, const std::string& sessionID, const Config& cfg) {
  // Raised before posting, so a job still waiting in the queue is already counted; the job lowers
  // it even when stopping_ makes it skip the work.
  ++compressionsPending_;
  boost::asio::post(compressions_, [this, channel, sessionID, cfg, nice = opts_.niceness] {
    setThreadNiceness(nice);
    if (!stopping_) compressSessionHistory(channel, sessionID, cfg);
    --compressionsPending_;
  });
}

void Secretary::compressSessionHistory(const std::string& channel, const std::string& sid, const Config& cfg) {
  Log("Secretary: compressing session {{sid}} in channel {{c}}", "sid", sid, "c", channel);
  auto doc = contents_.load(channel, sid);
  if (!doc) {
    Log("Secretary: failed to load session file: {{e}}", "e", doc.error());
    return;
  }
  const auto& all = doc->messages;
  int64_t n = static_cast<int64_t>(all.size());
  if (n == 0) return;
  // With 50 messages and a count of 10, m is 40: messages 0 to 39 are summarised and 40 to 49 are
  // kept as they are. A count of 0 summarises them all and leaves recent empty.
  int64_t keep = std::max<int64_t>(0, cfg.keepRecentCount);  // a negative count keeps nothing
  if (keep >= n) {
    Log("Secretary: session {{sid}} has only {{n}} messages, skip compression", "sid", sid, "n", n);
    return;
  }
  int64_t m = n - keep;
  Compressor* compressor = getOrCreateCompressor(channel, cfg);
  if (!compressor) return;

  std::vector<llm::Message> older(all.begin(), all.begin() + m);
  std::vector<llm::Message> recent(all.begin() + m, all.end());
  metrics::recording().compressionRuns.add();
  // Nothing has been stored up to here, so a failed or cancelled summary leaves the session as it
  // was.
  auto summary = compressor->CompressWithTimeout(convertOpenAIToEnvelope(older, channel, sid),
                                                 opts_.compressionTimeout, &stopping_);
  if (!summary) {
    metrics::recording().compressionFailures.add();
    Log("Secretary: failed to generate summary for session {{sid}}: {{e}}", "sid", sid, "e", summary.error());
    return;
  }
  if (auto st = contents_.compress(channel, sid, *summary, m, recent); !st) {
    metrics::recording().compressionFailures.add();
    Log("Secretary: failed to update session file: {{e}}", "e", st.error());
    return;
  }
  // The contents are already compressed by now, so a failure here is only logged and the agents
  // are still told.
  if (sessStore_)
    if (auto st = sessStore_->UpdateSessionCompression(sid); !st)
      Log("Secretary: failed to update session compression in DB: {{e}}", "e", st.error());
  Log("Secretary: compressed {{n}} messages in session {{sid}}", "n", m, "sid", sid);
  notifyHistoryUpdate(channel, sid, *summary);
}

Compressor* Secretary::getOrCreateCompressor(const std::string& channel, const Config& cfg) {
  // Held across look-up and creation, so two threads cannot each build a compressor for one
  // channel. The map keeps ownership of the returned pointer. cfg matters only while the channel
  // has no entry; a failed creation stores nothing, so the next call tries again.
  std::lock_guard lk(mu_);
  if (auto it = compressors_.find(channel); it != compressors_.end()) return it->second.get();
  auto made = Compressor::New(cfg, opts_.llm);
  if (!made) {
    Log("Secretary: failed to create compressor for {{c}}: {{e}}", "c", channel, "e", made.error());
    return nullptr;
  }
  return compressors_.emplace(channel, std::move(*made)).first->second.get();
}

void Secretary::notifyHistoryUpdate(const std::string& channel, const std::string& sid, const std::string& summary) {
  // Read once, so the pointer tested is the one used.
  Notifier* notifier = messageRouter_;
  if (!notifier) {
    Log("Secretary: message router not set, skipping history update notification");
    return;
  }
  boost::json::object data;
  data["session_id"] = sid;
  data["summary"] = summary;
  auto e = secretaryEnvelope(sprintf("history-update-%d", text::unixNanos()), channel, sid, "history_update",
                             std::move(data));
  notifier->NotifyAgents(e);
  Log("Secretary: sent history update notification for session {{sid}}", "sid", sid);
}

// False means the queue was full and the task was not kept. The lock is released before the
// wake-up, so the worker does not wake only to wait for it.
bool Secretary::queueRetry(RetryTask task) {
  {
    std::lock_guard lk(retryMutex_);
    if (retryQueue_.size() >= kRetryQueueLimit) return false;
    retryQueue_.push_back(std::move(task));
  }
  retryWake_.notify_one();
  return true;
}

void Secretary::retryWorker() {
  for (;;) {
    RetryTask task;
    {
      std::unique_lock lk(retryMutex_);
      // The condition also covers tasks queued before the wait began. The wait has no time limit,
      // so setting stopping_ must be followed by a notify; tasks still queued at that point are
      // not run.
      retryWake_.wait(lk, [&] { return stopping_ || !retryQueue_.empty(); });
      if (stopping_) return;
      task = std::move(retryQueue_.front());
      retryQueue_.pop_front();
    }
    // Runs without retryMutex_, so queueRetry is not blocked while a summary is being made.
    retry(std::move(task));
  }
}

void Secretary::retry(RetryTask task) {
  Log("Secretary: retrying compression for {{c}} (attempt {{n}})", "c", task.channelID, "n", task.attempts + 1);
  Compressor* compressor = getOrCreateCompressor(task.channelID, task.config);
  if (!compressor) {
    Log("Secretary: failed to create compressor for retry");
    return;
  }
  metrics::recording().compressionRuns.add();
  auto summary = compressor->CompressWithTimeout(task.messages, opts_.compressionTimeout, &stopping_);
  if (!summary) {
    metrics::recording().compressionFailures.add();
    Log("Secretary: retry compression failed: {{e}}", "e", summary.error());
    int64_t failures;
    {
      std::lock_guard lk(mu_);
      // Counted per channel across tasks, not per task, and copied out so that the alert is logged
      // without mu_. Once the threshold is reached, each further failure alerts again until a
      // success resets the count.
      failures = ++llmFailureCount_[task.channelID];
    }
    if (failures >= kFailureAlertCount)
      Log("Secretary: ALERT! LLM failed {{n}} times for {{c}}, manual intervention needed", "n", failures, "c",
          task.channelID);
    // A task queued with attempts 0 runs at most kRetryAttempts + 1 times: with a limit of 3 it
    // would run at 0, 1, 2 and 3, and be given up after the last.
    if (task.attempts < kRetryAttempts) {
      std::unique_lock lk(retryMutex_);
      // The wait releases retryMutex_, so tasks can be queued meanwhile, but their wake-ups do not
      // shorten the delay, as the condition looks at stopping_ alone. The worker itself handles
      // nothing else until it is over.
      if (retryWake_.wait_for(lk, opts_.retryDelay, [&] { return stopping_.load(); })) return;
      ++task.attempts;
      // Goes behind tasks queued during the delay and may take the queue one past
      // kRetryQueueLimit. No notify is needed, since the worker checks the queue when it returns
      // to its loop.
      retryQueue_.push_back(std::move(task));  // the worker is the only reader: never waits for room
    }
    return;
  }
  if (auto st = msgStore_->SaveCompressedHistory(task.channelID, *summary, task.config.keepRecentCount,
                                                 static_cast<int64_t>(task.messages.size()));
      !st)
    Log("Secretary: failed to save compressed history on retry: {{e}}", "e", st.error());
  {
    std::lock_guard lk(mu_);
    // The count follows the summaries alone, so it returns to 0 even when saving this one failed.
    llmFailureCount_[task.channelID] = 0;
  }
  Log("Secretary: retry compression succeeded for {{c}}", "c", task.channelID);
}

}  // namespace halyx::secretary
