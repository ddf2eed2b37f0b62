// How many copies the NATS servers keep of the cluster's record stream and key-value buckets.
#pragma once

#include <cstddef>

namespace halyx::cluster {

// Three on a NATS cluster of three or more servers, so that losing one loses nothing stored and
// the other two still form a majority; one on a single server or a pair (a pair of replicas would
// stop at the first loss, as neither alone is a majority).
constexpr int replicasFor(size_t servers) { return servers >= 3 ? 3 : 1; }

}  // namespace halyx::cluster
