/*
 * Assigns each session of a pooled agent to one member by reading and conditionally writing its
 * record in a shared bucket, and mirrors the records it met in memory. A caller asks `recorded`
 * first, which only looks at the cache; on nothing, `settle` queues `settleNow` on the worker
 * threads and passes the outcome to a callback. `settleNow` keeps a live member, renews its record
 * when due, or picks another through `choose`, and `remember` caches the result. The bucket's
 * watch feeds later writes into the same cache. One mutex guards the cache, its order list, the
 * load counts and the count of settlements under way; no bucket call here is made while it is
 * held.
 */
#include "cluster/pool_records.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/post.hpp>

#include "cluster/names.hpp"
#include "core/stable_hash.hpp"
#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"

namespace halyx::cluster {

namespace {

// A few rounds settle who writes a record when several nodes write it at once.
constexpr int kWriteRounds = 4;

std::string recordKey(const std::string& agentID, const std::string& session) {
  return channelToken(agentID) + "." + channelToken(session);
}

// The key into `loads_`; agent and member are both part of it, so one member name under two agents
// is counted apart.
std::string loadKey(const std::string& agentID, const std::string& member) { return agentID + "\n" + member; }

// The part before the last slash: "n1/x/7" gives "n1/x". Without a slash `rfind` yields npos and
// the whole name is returned.
std::string nodeOf(const std::string& member) { return member.substr(0, member.rfind('/')); }

// A record's value: the member's name and when it was written, "<member> <unix ms>".
std::string encodeRecord(const std::string& member) { return member + " " + std::to_string(text::unixMillis()); }

struct Record {
  std::string member;
  int64_t writtenMillis = 0;
};

// Splits at the last space, so a member name may itself contain spaces: "n1/a 1700" gives "n1/a"
// and 1700. A value without a space, or whose number does not parse, counts as written just now
// and so is not due for renewal at once.
Record decodeRecord(const std::string& value) {
  auto space = value.rfind(' ');
  if (space == std::string::npos) return {value, text::unixMillis()};
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(value.data() + space + 1, value.data() + value.size(), ms);
  (void)end;
  return {value.substr(0, space), ec == std::errc() ? ms : text::unixMillis()};
}

}  // namespace

Result<std::unique_ptr<PoolRecords>> PoolRecords::open(nats::Client& client, const Presence& presence, Settings settings) {
  auto bucket = client.keyValue("halyx_" + settings.cluster + "_pools", {.ttlMs = settings.keepFor.count(), .replicas = settings.replicas});
  if (!bucket) return fail(bucket.error());
  std::unique_ptr<PoolRecords> records(new PoolRecords(std::move(*bucket), presence, std::move(settings)));
  // The callback keeps a raw pointer, which stays valid when the unique_ptr is returned because
  // the object itself does not move.
  auto watch = records->bucket_->watchAll([raw = records.get()](const nats::KvEntry& e) { raw->watched(e); }, [] {});
  if (!watch) return fail(watch.error());
  records->watch_ = std::move(*watch);
  return records;
}

PoolRecords::~PoolRecords() {
  {
    // Settlements use the bucket, the cache and the caller's callback, so they must finish before
    // anything is torn down. The watch goes next, as its callback uses the members too.
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return underWay_ == 0; });
  }
  watch_.reset();
  work_.join();
}

std::optional<std::string> PoolRecords::recorded(const std::string& agentID, const std::string& session) {
  std::lock_guard lk(mu_);
  auto it = cached_.find(recordKey(agentID, session));
  // One due for renewal is settled again: its next message renews it.
  if (it == cached_.end() || std::chrono::steady_clock::now() >= it->second.renewAt) return std::nullopt;
  return it->second.member;
}

bool PoolRecords::liveElsewhere(const std::string& agentID, const std::string& member) const {
  return presence_.poolMemberLive(agentID, member);
}

void PoolRecords::settle(const std::string& agentID, const std::string& session, std::vector<std::string> local,
                         Settled done) {
  {
    // Counted before posting, so that the destructor also waits for work still queued.
    std::lock_guard lk(mu_);
    ++underWay_;
  }
  boost::asio::post(work_, [this, agentID, session, local = std::move(local), done = std::move(done)] {
    auto member = settleNow(agentID, session, local);
    if (!member)
      Log("cluster: the pool record of {{a}} for session {{s}} could not be settled: {{e}}", "a", agentID, "s", session,
          "e", member.error());
    // Called on a worker thread without `mu_`, so the callback may call `recorded`. It runs before
    // the count drops, hence the destructor waits for it as well.
    done(member ? std::optional<std::string>(*member) : std::nullopt);
    std::lock_guard lk(mu_);
    if (--underWay_ == 0) idle_.notify_all();
  });
}

bool PoolRecords::live(const std::string& agentID, const std::string& member, const std::vector<std::string>& local) const {
  // This node's own members are judged by the caller's list, the others by presence.
  if (nodeOf(member) == settings_.node) return std::find(local.begin(), local.end(), member) != local.end();
  return presence_.poolMemberLive(agentID, member);
}

Result<std::string> PoolRecords::settleNow(const std::string& agentID, const std::string& session,
                                           const std::vector<std::string>& local) {
  const std::string key = recordKey(agentID, session);
  for (int round = 0; round < kWriteRounds; ++round) {
    auto current = bucket_->get(key);
    if (!current) return fail(current.error());
    // Stays empty when there is no record or only a deleted one; it then decides between `create`
    // and `update` below.
    std::optional<uint64_t> last;
    std::vector<std::string> candidates = local;
    if (*current && !(*current)->deleted) {
      auto [member, writtenMillis] = decodeRecord((*current)->value);
      last = (*current)->revision;
      if (live(agentID, member, local)) {
        if (std::chrono::steady_clock::now() < renewAt(writtenMillis)) {
          remember(key, agentID, member, *last, writtenMillis);
          return member;
        }
        // Writes only over the revision just read, so a change made by another node in between is
        // not overwritten.
        if (auto renewed = bucket_->update(key, encodeRecord(member), *last)) {
          remember(key, agentID, member, *renewed, text::unixMillis());
          return member;
        }
        continue;  // written meanwhile by another node: read again
      }
      // The member that left was this node's: its sessions stay here while there are members
      // here, so this node, which learnt of the departure first, delivers at once.
      if (nodeOf(member) != settings_.node || local.empty()) {
        auto elsewhere = presence_.poolMembers(agentID);
        candidates.insert(candidates.end(), elsewhere.begin(), elsewhere.end());
      }
    } else {
      auto elsewhere = presence_.poolMembers(agentID);
      candidates.insert(candidates.end(), elsewhere.begin(), elsewhere.end());
    }
    if (candidates.empty()) return fail("the pool has no live member");
    std::string choice = choose(agentID, session, candidates);
    auto written = last ? bucket_->update(key, encodeRecord(choice), *last) : bucket_->create(key, encodeRecord(choice));
    if (written) {
      remember(key, agentID, choice, *written, text::unixMillis());
      return choice;
    }
    // Another node wrote the record meanwhile: what it wrote is read in the next round.
  }
  return fail("the record changed hands too often");
}

std::string PoolRecords::choose(const std::string& agentID, const std::string& session,
                                const std::vector<std::string>& candidates) {
  std::lock_guard lk(mu_);
  const std::string* best = nullptr;
  size_t bestLoad = 0;
  uint64_t bestHash = 0;
  for (const auto& m : candidates) {
    auto it = loads_.find(loadKey(agentID, m));
    size_t load = it == loads_.end() ? 0 : it->second;
    // The session's hash seeds the member's, so equally loaded members are ranked differently from
    // session to session.
    uint64_t h = stableHash(m, stableHash(session));
    // With loads 2, 1 and 1 the first candidate loses and the higher hash decides between the
    // others. A candidate listed twice changes nothing, since it does not beat itself.
    if (!best || load < bestLoad || (load == bestLoad && h > bestHash)) {
      best = &m;
      bestLoad = load;
      bestHash = h;
    }
  }
  // `candidates` must not be empty, or `best` is still null; `settleNow` returns before calling in
  // that case.
  return *best;
}

std::chrono::steady_clock::time_point PoolRecords::renewAt(int64_t writtenMillis) const {
  auto age = std::chrono::milliseconds(text::unixMillis() - writtenMillis);
  // Carries a wall-clock age over to the steady clock. With `keepFor` at 24 hours, a record
  // written 5 hours ago is due in 7 hours; one written 13 hours ago gets a time an hour in the
  // past and is due at once.
  return std::chrono::steady_clock::now() + (settings_.keepFor / 2 - age);
}

void PoolRecords::remember(const std::string& key, const std::string& agentID, const std::string& member,
                           uint64_t revision, int64_t writtenMillis) {
  std::lock_guard lk(mu_);
  Cached entry{agentID, member, revision, renewAt(writtenMillis)};
  auto [it, added] = cached_.try_emplace(key, entry);
  if (!added) {
    // The watch may have brought a later write already.
    if (it->second.revision > revision) return;
    // Each count in `loads_` equals the number of cached sessions of that member, and zero counts
    // are erased. The old member's is taken off before the entry is overwritten; for an unchanged
    // member the increment below restores it.
    if (--loads_[loadKey(agentID, it->second.member)] == 0) loads_.erase(loadKey(agentID, it->second.member));
    it->second = std::move(entry);
  } else {
    cachedOrder_.push_back(key);
  }
  ++loads_[loadKey(agentID, member)];
  while (cachedOrder_.size() > settings_.maxCached) {
    forget(cachedOrder_.front());
    cachedOrder_.pop_front();
  }
}

void PoolRecords::forget(const std::string& key) {
  auto it = cached_.find(key);
  if (it == cached_.end()) return;
  // Built before the erase, which destroys the strings it is made from.
  std::string load = loadKey(it->second.agentID, it->second.member);
  if (--loads_[load] == 0) loads_.erase(load);
  cached_.erase(it);
}

void PoolRecords::watched(const nats::KvEntry& e) {
  // Only records cached here are followed: the others are read when first needed.
  std::lock_guard lk(mu_);
  auto it = cached_.find(e.key);
  // Drops what is already known, such as the echo of a write that `remember` has cached under the
  // same revision.
  if (it == cached_.end() || it->second.revision >= e.revision) return;
  if (e.deleted) {
    forget(e.key);  // its place in the order list is skipped when it comes round
    return;
  }
  auto record = decodeRecord(e.value);
  std::string before = loadKey(it->second.agentID, it->second.member);
  if (--loads_[before] == 0) loads_.erase(before);
  it->second.member = record.member;
  it->second.revision = e.revision;
  // A renewal by another node thus postpones this node's own.
  it->second.renewAt = renewAt(record.writtenMillis);
  ++loads_[loadKey(it->second.agentID, record.member)];
}

}  // namespace halyx::cluster
