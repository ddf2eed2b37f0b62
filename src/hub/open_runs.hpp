// The pieces delivered so far of each reply still streaming, by session, so that a member who
// comes back mid-reply (a reload, a reconnect) gets the reply so far and then the rest live.
// Fed where this node delivers, from its own connections and from other nodes alike; sharded by
// session, each shard under its own lock and bounded in runs and bytes. Nothing here blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/envelope.hpp"

namespace halyx {

using SharedText = std::shared_ptr<const std::string>;

struct OpenRunLimits {
  // The text of one run, as the reply bound: a run that passes it is let go (its agent's
  // further pieces are refused then anyway).
  int64_t replyBytes = 4 << 20;
  // Runs kept at once on this node, and the bytes they hold (pieces as delivered plus a small
  // overhead each); past either, the run that went longest without a piece is let go.
  size_t runs = 4096;
  int64_t bytes = int64_t{256} << 20;
  // Independent locks: deliveries to different sessions rarely meet on one.
  size_t shards = 16;
};

// One open run as the answer gives it: its pieces' `data` texts in index order.
struct OpenRunSnapshot {
  std::string from;
  std::string fromUsername;
  std::shared_ptr<const std::string> text;  // the pieces, one after another; shared by copies
  std::vector<std::string_view> pieces;     // into `text`
};

class OpenRuns {
 public:
  explicit OpenRuns(OpenRunLimits limits);

  // A routed envelope this node delivers; `bytes` is its text as delivered.
  void delivered(const protocol::EnvelopeMessage& e, const SharedText& bytes);
  // What another node delivered and this node delivers to its own members. Only chat and stop
  // requests are read.
  void deliveredElsewhere(const std::string& text);
  // The sender's run in the session ended without an ending being delivered: stopped at a
  // bound, its agent gone, its floor freed for idleness.
  void ended(const std::string& channel, const std::string& session, const std::string& sender);
  // The session's open runs, ordered by sender.
  std::vector<OpenRunSnapshot> snapshot(const std::string& channel, const std::string& session) const;

  // Runs kept now, over all shards (for tests and metrics).
  size_t runCount() const;

 private:
  struct Piece {
    int64_t index;
    size_t offset;  // into the run's text
    size_t length;
  };
  struct Run {
    std::string from;
    std::string fromUsername;
    std::string text;
    std::vector<Piece> pieces;
    int64_t contentBytes = 0;  // counted against the reply bound
    uint64_t touched = 0;
    int64_t held() const { return static_cast<int64_t>(text.size() + pieces.size() * sizeof(Piece) + kRunOverhead); }
  };
  // A session by its channel and id; looked up by views of both, so a delivery copies no name.
  struct SessionKey {
    std::string channel;
    std::string session;
  };
  struct SessionView {
    std::string_view channel;
    std::string_view session;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const SessionView& k) const {
      return std::hash<std::string_view>{}(k.session) * 31 + std::hash<std::string_view>{}(k.channel);
    }
    size_t operator()(const SessionKey& k) const { return (*this)(SessionView{k.channel, k.session}); }
  };
  struct KeyEqual {
    using is_transparent = void;
    static SessionView view(const SessionKey& k) { return {k.channel, k.session}; }
    static SessionView view(const SessionView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a).session == view(b).session && view(a).channel == view(b).channel;
    }
  };
  using Sessions = std::unordered_map<SessionKey, std::vector<Run>, KeyHash, KeyEqual>;
  // Most sessions have one run at a time.
  struct Shard {
    mutable std::mutex mu;
    Sessions sessions;
    size_t runs = 0;
    int64_t bytes = 0;
    uint64_t clock = 0;
  };
  static constexpr int64_t kRunOverhead = 256;  // its names, its entry, the map's node

  Shard& shardOf(const SessionView& key) const;
  // A piece (status "reply" or "reasoning") of `from` with `data` its delivered text.
  void keep(const protocol::EnvelopeMessage& e, int64_t index, int64_t contentBytes, std::string_view data);
  // The runs of these senders in the session end (all of them when `senders` is empty).
  void end(const std::string& channel, const std::string& session, std::span<const std::string> senders);
  // `text` is the envelope as delivered.
  void dispatch(const protocol::EnvelopeMessage& e, std::string_view text);
  // Lets the least recently fed runs go until the shard is within its bounds.
  void trim(Shard& s);
  static void erase(Shard& s, Sessions::iterator at, size_t run);

  const OpenRunLimits limits_;
  const size_t runsPerShard_;
  const int64_t bytesPerShard_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace halyx
