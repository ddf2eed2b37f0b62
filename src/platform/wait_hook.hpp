// A thread's "about to wait" hook. Code that is about to wait on something slow (the database,
// a file, another thread) calls aboutToWait(), and whatever the thread is holding back for
// later (the hub's replies to a burst of messages) is let go first, so that nobody else waits
// with it. Installed for a scope with WaitHookScope; only the innermost one is called.
#pragma once

#include <utility>

namespace halyx::platform {

struct WaitHook {
  void (*call)(void*) = nullptr;
  void* context = nullptr;
};

inline WaitHook& currentWaitHook() {
  thread_local WaitHook hook;
  return hook;
}

inline void aboutToWait() {
  const WaitHook& hook = currentWaitHook();
  if (hook.call) hook.call(hook.context);
}

class WaitHookScope {
 public:
  WaitHookScope(void (*call)(void*), void* context) : outer_(std::exchange(currentWaitHook(), {call, context})) {}
  ~WaitHookScope() { currentWaitHook() = outer_; }
  WaitHookScope(const WaitHookScope&) = delete;
  WaitHookScope& operator=(const WaitHookScope&) = delete;

 private:
  WaitHook outer_;
};

}  // namespace halyx::platform
