// Counters, gauges and histograms cheap enough for the paths every message takes: no lock, and
// a counter's increments from different threads land on different cache lines. They are read
// only when /metrics is scraped, which folds the per-thread cells together.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace halyx::metrics {

// Cells per counter: threads beyond this many share cells (still correct, only less spread).
inline constexpr size_t kCells = 16;

// The cell of the calling thread, given out in turn as threads first count something.
size_t cellOfThisThread();

class Counter {
 public:
  void add(uint64_t n = 1) { cells_[cellOfThisThread()].n.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> n{0};
  };
  std::array<Cell, kCells> cells_;
};

// A value that goes up and down (live connections); one atomic, changed rarely.
class Gauge {
 public:
  void add(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void sub(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted into fixed buckets; an observation is a few relaxed atomic additions.
// Used where something takes a moment anyway (a commit, an outside call, an HTTP request).
class Histogram {
 public:
  explicit Histogram(std::initializer_list<double> upperBounds);
  void observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot snapshot() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // one per bound, then the rest
  std::atomic<double> sum_{0};
};

// Bounds in seconds for calls and commits: a millisecond to half a minute.
Histogram secondsHistogram();

}  // namespace halyx::metrics
