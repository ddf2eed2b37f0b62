/*
 * Counts with relaxed atomics and no lock; a read adds up what is there at that moment, so under
 * load it can miss additions still under way.
 */
#include "platform/metrics/tally.hpp"

#include <algorithm>

namespace halyx::metrics {

size_t cellOfThisThread() {
  static std::atomic<size_t> next{0};
  // The 17th thread gets 16 % 16 = 0 and shares the first one's cell.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kCells;
  return mine;
}

uint64_t Counter::value() const {
  uint64_t total = 0;
  for (const Cell& c : cells_) total += c.n.load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(std::initializer_list<double> upperBounds)
    : bounds_(upperBounds), buckets_(new std::atomic<uint64_t>[upperBounds.size() + 1]) {
  // The binary search in observe() needs ascending bounds.
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
  // A bound includes its own value: with bounds 1, 2, 5, a 2 goes to index 1 and a 7 to index 3,
  // the extra bucket.
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Taken from the buckets, so the two agree; sum is loaded separately and may include an
  // observation they lack.
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

Histogram secondsHistogram() {
  return Histogram({0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
}

}  // namespace halyx::metrics
