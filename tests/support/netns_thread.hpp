// Test support: running a piece of the test inside a network namespace. A thread may join a
// network namespace alone, and a socket keeps the namespace it was made in: a client connected
// from in there talks to that namespace's loopback and addresses from any thread afterwards.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace halyx::testing {

// Moves the calling thread into the named namespace (as `ip netns` names them); false if it cannot.
bool enterNetns(const std::string& name);

// Runs fn on a thread of its own inside the namespace (or here, when the name is empty) and
// returns what it returned; a default value when the namespace cannot be entered.
template <class F>
auto insideNetns(const std::string& name, F fn) -> decltype(fn()) {
  if (name.empty()) return fn();
  decltype(fn()) result{};
  std::thread t([&] {
    if (enterNetns(name)) result = fn();
  });
  t.join();
  return result;
}

}  // namespace halyx::testing
