// The round trips of floors shared through NATS: two nodes' floor stores (each its own
// connection, as two halyx processes would have) against one nats-server. Measures, N times each:
//   take      a node creates a session's floor key (compare-and-swap on "no key")
//   renew     it updates the key at the revision it wrote
//   release   it deletes the key at that revision
//   contest   both nodes take one session's floor at the same moment; the time until both know
//             who holds it (the slower of the two calls), and how the wins split
//
//   floor_cas --nats nats://127.0.0.1:PORT [--rounds N]
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/kv_floors.hpp"
#include "cluster/kv_presence.hpp"
#include "platform/nats_client.hpp"

namespace {

using namespace halyx;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// Percentiles, and the median of the first and last tenth of the rounds: the bucket's stream
// grows with every round, and so may the round trip.
void report(const char* what, std::vector<double> samples) {
  size_t tenth = std::max<size_t>(1, samples.size() / 10);
  double first = median({samples.begin(), samples.begin() + tenth}), last = median({samples.end() - tenth, samples.end()});
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  std::printf("%-8s n=%zu p50=%.0f us p99=%.0f us max=%.0f us (p50 of the first tenth %.0f us, of the last %.0f us)\n",
              what, samples.size(), at(0.5), at(0.99), samples.back(), first, last);
}

struct Node {
  std::unique_ptr<nats::Client> client;
  std::unique_ptr<cluster::KvFloors> store;
  std::unique_ptr<cluster::KvPresence> presence;  // its watch feeds the floors' mirror, as in a node
};

Node open(const std::string& url, const std::string& name) {
  auto client = nats::connect({.servers = {url}, .name = "floor bench " + name});
  if (!client) {
    std::cerr << client.error().message() << "\n";
    std::exit(1);
  }
  auto store = cluster::KvFloors::open(**client, "floorbench", name);
  if (!store) {
    std::cerr << store.error().message() << "\n";
    std::exit(1);
  }
  cluster::KvFloors* floors = store->get();
  auto presence = cluster::KvPresence::open(
      **client, {.cluster = "floorbench", .node = name, .otherEntry = [floors](const nats::KvEntry& e) { floors->apply(e); }});
  if (!presence) {
    std::cerr << presence.error().message() << "\n";
    std::exit(1);
  }
  return {std::move(*client), std::move(*store), std::move(*presence)};
}

moderator::RemoteFloor floorOf(const std::string& speaker) {
  return {speaker, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
          true};
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int rounds = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--nats") url = argv[i + 1];
    else if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (url.empty() || rounds <= 0) {
    std::cerr << "usage: floor_cas --nats URL [--rounds N]\n";
    return 2;
  }
  Node a = open(url, "a"), b = open(url, "b");
  constexpr std::chrono::milliseconds kIdle{120'000};
  const std::string run = std::to_string(Clock::now().time_since_epoch().count());

  std::vector<double> take, renew, release;
  for (int i = 0; i < rounds; ++i) {
    const std::string session = run + "-solo-" + std::to_string(i);
    auto t0 = Clock::now();
    auto claimed = a.store->claimFloor(session, floorOf("x"), kIdle);
    auto t1 = Clock::now();
    auto renewed = a.store->claimFloor(session, floorOf("x"), kIdle);
    auto t2 = Clock::now();
    auto released = a.store->releaseFloor(session);
    auto t3 = Clock::now();
    if (!claimed || !claimed->held || !renewed || !renewed->held || !released) {
      std::cerr << "round " << i << " failed\n";
      return 1;
    }
    take.push_back(micros(t1 - t0));
    renew.push_back(micros(t2 - t1));
    release.push_back(micros(t3 - t2));
  }

  std::vector<double> contest;
  int winsA = 0, winsB = 0, bothOrNeither = 0;
  std::barrier start(2);
  cluster::FloorClaim byB;
  Clock::time_point doneB;
  for (int i = 0; i < rounds; ++i) {
    const std::string session = run + "-contest-" + std::to_string(i);
    std::thread other([&] {
      start.arrive_and_wait();
      auto c = b.store->claimFloor(session, floorOf("y"), kIdle);
      doneB = Clock::now();
      byB = c ? *c : cluster::FloorClaim{false, "", ""};
    });
    start.arrive_and_wait();
    auto t0 = Clock::now();
    auto byA = a.store->claimFloor(session, floorOf("x"), kIdle);
    auto doneA = Clock::now();
    other.join();
    bool heldA = byA && byA->held;
    winsA += heldA;
    winsB += byB.held;
    bothOrNeither += heldA == byB.held;
    contest.push_back(micros(std::max(doneA, doneB) - t0));
    (void)(heldA ? a.store->releaseFloor(session) : b.store->releaseFloor(session));
  }
  report("take", take);
  report("renew", renew);
  report("release", release);
  report("contest", contest);
  std::printf("contest wins: a %d, b %d, both or neither %d\n", winsA, winsB, bothOrNeither);
  return bothOrNeither == 0 ? 0 : 1;
}
