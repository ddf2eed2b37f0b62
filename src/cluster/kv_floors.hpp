// Floors in the cluster's key-value bucket, "halyx_<cluster>": "f.<session token>" holds the
// floor of a session as JSON (speaker, when renewed, whether streaming, through which node).
// The entries reach it from the one watch of the bucket (presence's), which keeps a mirror here,
// so asking who holds a floor costs no round trip.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/floor_store.hpp"
#include "platform/nats_client.hpp"

namespace halyx::cluster {

class KvFloors final : public FloorStore {
 public:
  // A handle of the bucket, shared with presence, for this node's writes; `replicas` are the
  // copies the NATS servers keep of it when it is made here.
  static Result<std::unique_ptr<KvFloors>> open(nats::Client& client, const std::string& cluster, std::string node,
                                                int replicas = 1);

  Result<FloorClaim> claimFloor(const std::string& sessionID, const moderator::RemoteFloor& floor,
                                std::chrono::milliseconds idleLimit) override;
  Status releaseFloor(const std::string& sessionID) override;
  std::optional<moderator::RemoteFloor> floorOf(const std::string& sessionID) const override;

  // An entry of the bucket as the watch brings it; keys other than floors' are left alone.
  void apply(const nats::KvEntry& e);
  // This node declared the other gone: the floors it held are removed, unless another node took
  // one since. Returns their sessions.
  std::vector<std::string> releaseFloorsOf(const std::string& node);

 private:
  KvFloors(std::unique_ptr<nats::KvBucket> bucket, std::string node) : bucket_(std::move(bucket)), node_(std::move(node)) {}

  struct Floor {
    moderator::RemoteFloor floor;
    std::string node;  // whose moderator wrote it
    uint64_t revision = 0;
  };
  // Reads a floor key's value; none when it is not one.
  static std::optional<Floor> decodeFloor(const nats::KvEntry& e);

  std::unique_ptr<nats::KvBucket> bucket_;
  const std::string node_;
  mutable std::mutex mu_;
  std::map<std::string, Floor> floors_;  // by session
  std::map<std::string, uint64_t> ownFloors_;  // sessions whose floor this node wrote last, and the revision
};

}  // namespace halyx::cluster
