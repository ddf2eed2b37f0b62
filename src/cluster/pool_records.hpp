// Which member of each pooled agent serves which session, for every node of the cluster: one
// key per agent and session in the bucket "halyx_<cluster>_pools", holding the member's name.
// The first node to need a session's record creates it (compare-and-set: of two nodes at once,
// one writes and the other reads what it wrote); a record whose member is gone is replaced the
// same way. A record not used for `keepFor` expires; one in use is written again (renewed)
// once half of that has passed. Records read or written here are cached (bounded) and kept fresh
// by watching the bucket. The reads and writes run on this component's own threads, never on an
// I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

#include "cluster/presence.hpp"
#include "hub/shared_pools.hpp"
#include "platform/nats_client.hpp"

namespace halyx::cluster {

class PoolRecords final : public SharedPools {
 public:
  struct Settings {
    std::string cluster;
    std::string node;
    int replicas = 1;  // copies the NATS servers keep of the bucket
    // Records cached here; past it the one cached longest ago is read again when next needed.
    size_t maxCached = 100'000;
    // A session quiet this long starts over with the members live then; the bucket holds no
    // record of sessions long over.
    std::chrono::milliseconds keepFor{std::chrono::hours(24)};
  };
  // Opens the bucket and starts watching it.
  static Result<std::unique_ptr<PoolRecords>> open(nats::Client& client, const Presence& presence, Settings settings);
  // Waits for the reads and writes under way.
  ~PoolRecords() override;

  const std::string& node() const override { return settings_.node; }
  std::optional<std::string> recorded(const std::string& agentID, const std::string& session) override;
  bool liveElsewhere(const std::string& agentID, const std::string& member) const override;
  void settle(const std::string& agentID, const std::string& session, std::vector<std::string> local,
              Settled done) override;

  // What settle does, on the calling thread: the member recorded once it is settled.
  Result<std::string> settleNow(const std::string& agentID, const std::string& session,
                                const std::vector<std::string>& local);

 private:
  PoolRecords(std::unique_ptr<nats::KvBucket> bucket, const Presence& presence, Settings settings)
      : bucket_(std::move(bucket)), presence_(presence), settings_(std::move(settings)) {}
  bool live(const std::string& agentID, const std::string& member, const std::vector<std::string>& local) const;
  // Of the candidates, the one serving the fewest sessions cached here; ties by a hash of the
  // session and the member, which every node computes alike.
  std::string choose(const std::string& agentID, const std::string& session, const std::vector<std::string>& candidates);
  void remember(const std::string& key, const std::string& agentID, const std::string& member, uint64_t revision,
                int64_t writtenMillis);
  // When a record written then is to be renewed, on this node's clock.
  std::chrono::steady_clock::time_point renewAt(int64_t writtenMillis) const;
  void forget(const std::string& key);  // with mu_ held
  void watched(const nats::KvEntry& e);

  std::unique_ptr<nats::KvBucket> bucket_;
  const Presence& presence_;
  const Settings settings_;
  std::unique_ptr<nats::KvWatch> watch_;
  boost::asio::thread_pool work_{2};

  struct Cached {
    std::string agentID;
    std::string member;
    uint64_t revision = 0;
    std::chrono::steady_clock::time_point renewAt;  // from then on, the next message settles it again
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Cached> cached_;  // by key
  std::deque<std::string> cachedOrder_;             // oldest first, for the bound
  std::unordered_map<std::string, size_t> loads_;   // "<agent>\n<member>": sessions cached
  size_t underWay_ = 0;
  std::condition_variable idle_;
};

}  // namespace halyx::cluster
