#include "cluster/kv_floors.hpp"

#include <boost/json.hpp>

#include "cluster/names.hpp"
#include "core/text_forms.hpp"
#include "foundation/logger/log.hpp"

namespace halyx::cluster {

namespace bj = boost::json;

namespace {

// The floor of a session: one key, whichever node gives it.
std::string floorKey(const std::string& sessionID) { return "f." + channelToken(sessionID); }

}  // namespace

Result<std::unique_ptr<KvFloors>> KvFloors::open(nats::Client& client, const std::string& cluster, std::string node,
                                                 int replicas) {
  auto bucket = client.keyValue("halyx_" + cluster, {.replicas = replicas});
  if (!bucket) return fail(bucket.error());
  return std::unique_ptr<KvFloors>(new KvFloors(std::move(*bucket), std::move(node)));
}

void KvFloors::apply(const nats::KvEntry& e) {
  std::string_view key = e.key;
  if (!key.starts_with("f.")) return;
  auto session = channelFromToken(key.substr(2));
  if (!session) return;
  std::lock_guard lk(mu_);
  if (e.deleted) {
    if (floors_.erase(*session)) Log("cluster: session {{s}} is free again", "s", *session);
    return;
  }
  auto f = decodeFloor(e);
  if (!f) return;
  auto held = floors_.find(*session);
  // The node that lost a take reads the winner's entry itself; the watch may bring it later.
  if (held != floors_.end() && held->second.revision >= f->revision) return;
  bool news = held == floors_.end() || held->second.node != f->node || held->second.floor.speakerID != f->floor.speakerID;
  floors_.insert_or_assign(*session, *f);
  if (news && f->node != node_)
    Log("cluster: session {{s}} is held by {{p}} through node {{n}}", "s", *session, "p", f->floor.speakerID, "n",
        f->node);
}

std::vector<std::string> KvFloors::releaseFloorsOf(const std::string& node) {
  std::vector<std::string> sessions;
  std::vector<uint64_t> revisions;  // of sessions: one taken since by another node stays
  {
    std::lock_guard lk(mu_);
    for (auto it = floors_.begin(); it != floors_.end();) {
      if (it->second.node == node) {
        sessions.push_back(it->first);
        revisions.push_back(it->second.revision);
        it = floors_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (size_t i = 0; i < sessions.size(); ++i)
    if (auto st = bucket_->eraseIf(floorKey(sessions[i]), revisions[i]); !st)
      Log("cluster: releasing the floor of {{s}} held through {{n}} failed: {{e}}", "s", sessions[i], "n", node, "e",
          st.error());
  return sessions;
}

std::optional<KvFloors::Floor> KvFloors::decodeFloor(const nats::KvEntry& e) {
  boost::system::error_code ec;
  bj::value v = bj::parse(e.value, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  auto text = [&](const char* k) {
    const bj::value* f = o.if_contains(k);
    return f && f->is_string() ? std::string(f->as_string()) : std::string();
  };
  const bj::value* ms = o.if_contains("renewed_ms");
  const bj::value* streaming = o.if_contains("streaming");
  return Floor{{text("speaker"), ms && ms->is_int64() ? ms->as_int64() : 0,
                !streaming || !streaming->is_bool() || streaming->as_bool()},
               text("node"),
               e.revision};
}

Result<FloorClaim> KvFloors::claimFloor(const std::string& sessionID, const moderator::RemoteFloor& floor,
                                          std::chrono::milliseconds idleLimit) {
  const std::string key = floorKey(sessionID);
  const std::string value = bj::serialize(bj::object{{"speaker", floor.speakerID},
                                                     {"renewed_ms", floor.renewedUnixMillis},
                                                     {"streaming", floor.streaming},
                                                     {"node", node_}});
  // Whether the floor as it stands may be taken over.
  auto takeable = [&](const Floor& held) {
    return held.node == node_ || held.floor.speakerID == floor.speakerID || !held.floor.streaming ||
           (idleLimit.count() > 0 && text::unixMillis() - held.floor.renewedUnixMillis >= idleLimit.count());
  };
  std::optional<uint64_t> last;  // the revision this write replaces; none: the key must be free
  {
    std::lock_guard lk(mu_);
    if (auto own = ownFloors_.find(sessionID); own != ownFloors_.end()) {
      last = own->second;
    } else if (auto seen = floors_.find(sessionID); seen != floors_.end()) {
      // Taken by another node since this node's moderator found the session free.
      if (!takeable(seen->second)) return FloorClaim{false, seen->second.floor.speakerID, seen->second.node};
      last = seen->second.revision;
    }
  }
  // Each failed swap means another node wrote the key meanwhile; a few rounds settle who holds it.
  for (int round = 0; round < 4; ++round) {
    auto rev = last ? bucket_->update(key, value, *last) : bucket_->create(key, value);
    if (rev) {
      std::lock_guard lk(mu_);
      ownFloors_[sessionID] = *rev;
      return FloorClaim{};
    }
    auto current = bucket_->get(key);
    if (!current) return fail(current.error());
    {
      std::lock_guard lk(mu_);
      ownFloors_.erase(sessionID);
    }
    if (!*current) {  // released meanwhile
      last.reset();
      continue;
    }
    auto held = decodeFloor(**current);
    if (!held || takeable(*held)) {
      last = (*current)->revision;
      continue;
    }
    apply(**current);  // so this node's moderator holds its senders from now on
    return FloorClaim{false, held->floor.speakerID, held->node};
  }
  return fail("the floor of " + sessionID + " changed hands too often to take");
}

Status KvFloors::releaseFloor(const std::string& sessionID) {
  uint64_t last = 0;
  {
    std::lock_guard lk(mu_);
    auto own = ownFloors_.find(sessionID);
    if (own == ownFloors_.end()) return {};
    last = own->second;
    ownFloors_.erase(own);
  }
  // Fails harmlessly when another node has taken the floor since.
  return bucket_->eraseIf(floorKey(sessionID), last);
}

std::optional<moderator::RemoteFloor> KvFloors::floorOf(const std::string& sessionID) const {
  std::lock_guard lk(mu_);
  auto it = floors_.find(sessionID);
  // This node's own floors are its moderator's to know: the key it wrote may outlive a release
  // by the moments the removal takes.
  if (it == floors_.end() || it->second.node == node_) return std::nullopt;
  return it->second.floor;
}

}  // namespace halyx::cluster
