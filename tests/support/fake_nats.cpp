/*
 * Simulates a NATS server as one shared state behind one mutex, with clients, buckets, watches and
 * pull consumers as thin handles on it. Calls change that state under the lock and return at once,
 * except fetch, which may wait. Callbacks never run under the lock: they are queued on a
 * Dispatcher, one per client and one per watch, so a handler may call back into the server.
 * Closing a handle first unregisters it under the lock, then waits for its queue without it. An
 * outage is a flag that calls test; stored data survives it.
 */
#include "support/fake_nats.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace halyx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Runs what it is given, in order, on a thread of its own: the thread a client delivers on.
class Dispatcher {
 public:
  // The thread is joined on destruction, so the last owner must let go on some other thread: a
  // thread cannot join itself.
  Dispatcher() : thread_([this] { run(); }) {}
  ~Dispatcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  // Returns once everything posted before has run (at once on the dispatcher's own thread).
  void barrier() {
    // Waiting here on the dispatcher's own thread would block the very thread that has to run the
    // posted job.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::mutex m;
    std::condition_variable done;
    bool ran = false;
    // The job notifies while holding `m`, because `m` and `done` live on the waiter's stack: the
    // waiter cannot return and destroy them before the notification is made.
    post([&] {
      std::lock_guard lk(m);
      ran = true;
      done.notify_one();
    });
    std::unique_lock lk(m);
    done.wait(lk, [&] { return ran; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        // An empty queue here means stop was asked for. Jobs still queued at that moment are run
        // first, so destruction drains the queue rather than dropping it.
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      // Run with the queue unlocked, so that a job can post further jobs and other threads can
      // post while it runs.
      f();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last because members are built in order: the thread starts in run() at once and uses
  // the mutex, the condition and the queue.
  std::thread thread_;
};

// Splits at the dots, keeping empty tokens: "a.b" gives "a" and "b", "a..b" gives three, and an
// empty string gives one empty token. The loop goes one past the end to emit the last token. The
// results are views into `s`, which must outlive them.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '.') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// NATS subject matching: "*" is one token, ">" the rest (one token or more).
bool matches(std::string_view pattern, std::string_view subject) {
  auto p = tokens(pattern), s = tokens(subject);
  for (size_t i = 0; i < p.size(); ++i) {
    // "a.>" takes "a.b.c" (three tokens, more than index 1) but not "a" (one token).
    if (p[i] == ">") return s.size() > i;
    if (i >= s.size() || (p[i] != "*" && p[i] != s[i])) return false;
  }
  // A pattern that ran out first is no match: "a.*" agrees with "a.b.c" on two tokens, but 2 is
  // not 3.
  return p.size() == s.size();
}

Error down() { return Error("nats: no server (the fake is down)"); }

// Owns copies of what was published, since delivery happens later on another thread, when the
// publisher's buffers may be gone. The views it hands out last as long as the message.
class Message final : public nats::Received {
 public:
  Message(std::string subject, std::string data, nats::Headers headers)
      : subject_(std::move(subject)), data_(std::move(data)), headers_(std::move(headers)) {}
  std::string_view subject() const override { return subject_; }
  std::string_view data() const override { return data_; }
  std::optional<std::string_view> header(const char* key) const override {
    for (const auto& [k, v] : headers_)
      if (k == key) return std::string_view(v);
    return std::nullopt;
  }

 private:
  std::string subject_, data_;
  nats::Headers headers_;
};

}  // namespace

// All the server knows, guarded by `mu`, which the handles take for each access. Posting to a
// dispatcher while holding `mu` is fine, as a dispatcher releases its own lock before running a
// job; waiting for one while holding it could deadlock with a handler that calls the server.
struct FakeNats::State {
  mutable std::mutex mu;
  std::condition_variable streamChanged;  // a message stored or acknowledged, the server back
  bool down = false;
  bool deliveriesHeld = false;
  bool loseWriteAnswer = false;  // see loseNextWriteAnswer
  std::set<std::string> fetchedWhileHeld;  // the consumers (by durable name) that fetched meanwhile

  struct Sub {
    uint64_t id;
    uint64_t client;
    std::string pattern;
    // Shared with the queued deliveries, so a handler stays alive until the last of them has run,
    // even when its subscription has been erased from `subs`.
    std::shared_ptr<nats::Handler> handler;
    std::shared_ptr<Dispatcher> dispatcher;
    bool noEcho;
  };
  std::vector<Sub> subs;
  // One counter for clients, subscriptions and watches.
  uint64_t nextId = 1;

  struct Entry {
    nats::KvEntry entry;
    Clock::time_point written;
  };
  struct Watcher {
    uint64_t id;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<std::function<void(const nats::KvEntry&)>> onEntry;
  };
  struct Bucket {
    nats::BucketOptions options;
    uint64_t sequence = 0;
    std::map<std::string, Entry> latest;
    std::vector<Watcher> watchers;
    // The key's latest entry unless it has expired.
    const Entry* current(const std::string& key) {
      auto it = latest.find(key);
      if (it == latest.end()) return nullptr;
      // Expiry is found on reading: an old entry is dropped when looked up, and watchers hear
      // nothing of it. A ttlMs of 0 or less keeps entries for good. Deletion markers are returned
      // like other entries, so callers must test `deleted`.
      if (options.ttlMs > 0 && Clock::now() - it->second.written >= std::chrono::milliseconds(options.ttlMs)) {
        latest.erase(it);
        return nullptr;
      }
      return &it->second;
    }
    uint64_t write(const std::string& key, std::string_view value, bool deleted) {
      // The sequence belongs to the bucket, not the key: writing a, b, a gives revisions 1, 2, 3.
      // Expiry does not reset it, so an old revision cannot match a later entry.
      Entry e{{key, std::string(value), ++sequence, deleted}, Clock::now()};
      latest[key] = e;
      // Posted while the caller holds `mu`, so every watcher gets the writes in revision order.
      // Each gets its own copy of the entry, unaffected by later writes.
      for (const auto& w : watchers) w.dispatcher->post([f = w.onEntry, copy = e.entry] { (*f)(copy); });
      return sequence;
    }
  };
  std::map<std::string, Bucket> buckets;

  struct Stored {
    std::string subject, data;
  };
  struct Stream {
    nats::StreamOptions options;
    // Sequence of the newest message ever stored; it does not go back when messages leave the
    // stream.
    uint64_t lastSequence = 0;
    std::map<uint64_t, Stored> messages;
    std::map<std::string, Clock::time_point> ids;  // message ids within the duplicate window
  };
  std::map<std::string, Stream> streams;

  struct Pending {
    uint64_t deliveries = 0;
    // When the message may be delivered again if it is still unacknowledged.
    Clock::time_point redeliverAt;
  };
  struct Consumer {
    nats::ConsumerOptions options;
    // Messages up to here are not looked at again as new ones; they come back only through
    // `pending`.
    uint64_t deliveredUpTo = 0;  // the last sequence delivered a first time
    std::map<uint64_t, Pending> pending;
  };
  // Keyed by stream and durable name. Pull consumers opened under the same pair share one entry,
  // and so share its progress.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Consumer>> consumers;

  struct Client {
    std::shared_ptr<Dispatcher> dispatcher;
    std::function<void(bool)> onConnectionChange;
  };
  std::map<uint64_t, Client> clients;
};

namespace {

using Server = FakeNats::State;

class FakeSubscription final : public nats::Subscription {
 public:
  FakeSubscription(std::shared_ptr<Server> s, uint64_t id, std::shared_ptr<Dispatcher> d)
      : s_(std::move(s)), id_(id), d_(std::move(d)) {}
  ~FakeSubscription() override {
    {
      std::lock_guard lk(s_->mu);
      std::erase_if(s_->subs, [&](const Server::Sub& sub) { return sub.id == id_; });
    }
    // Done after `mu` is released: a handler still running may need that lock to finish.
    d_->barrier();  // no call of its handler is running or left once it is gone
  }

 private:
  std::shared_ptr<Server> s_;
  uint64_t id_;
  std::shared_ptr<Dispatcher> d_;
};

class FakeWatch final : public nats::KvWatch {
 public:
  FakeWatch(std::shared_ptr<Server> s, std::string bucket, uint64_t id, std::shared_ptr<Dispatcher> d)
      : s_(std::move(s)), bucket_(std::move(bucket)), id_(id), d_(std::move(d)) {}
  ~FakeWatch() override {
    {
      std::lock_guard lk(s_->mu);
      std::erase_if(s_->buckets[bucket_].watchers, [&](const Server::Watcher& w) { return w.id == id_; });
    }
    // The watch has a dispatcher of its own, and its watcher entry, the other owner, was erased
    // above. This therefore drops the last reference and blocks until the entries already queued
    // have been handed over.
    d_.reset();  // joins its thread once the queue is done
  }

 private:
  std::shared_ptr<Server> s_;
  std::string bucket_;
  uint64_t id_;
  std::shared_ptr<Dispatcher> d_;
};

class FakeBucket final : public nats::KvBucket {
 public:
  FakeBucket(std::shared_ptr<Server> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}

  Result<uint64_t> put(const std::string& key, std::string_view value) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    return answered(bucket().write(key, value, false));
  }
  Result<uint64_t> create(const std::string& key, std::string_view value) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    const auto* e = bucket().current(key);
    // A deleted or expired key can be created again; only a live one refuses.
    if (e && !e->entry.deleted) return fail(Error("nats: key exists: " + key));
    return answered(bucket().write(key, value, false));
  }
  Result<uint64_t> update(const std::string& key, std::string_view value, uint64_t last) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    // Compare-and-swap on the key's revision. With a key written at revision 3 and erased at 4,
    // `last` must be 4, as the marker counts; 0 fits a key that was never written or has expired.
    if (revisionOf(key) != last) return fail(Error("nats: wrong last sequence for " + key));
    return answered(bucket().write(key, value, false));
  }
  Result<std::optional<nats::KvEntry>> get(const std::string& key) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    const auto* e = bucket().current(key);
    if (!e || e->entry.deleted) return std::optional<nats::KvEntry>();
    return std::optional<nats::KvEntry>(e->entry);
  }
  Status erase(const std::string& key) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    // Deletion is a write of an empty value marked deleted: it takes a revision and reaches the
    // watchers.
    bucket().write(key, "", true);
    return {};
  }
  Status eraseIf(const std::string& key, uint64_t last) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    if (revisionOf(key) != last) return fail(Error("nats: wrong last sequence for " + key));
    bucket().write(key, "", true);
    return {};
  }
  Result<std::unique_ptr<nats::KvWatch>> watchAll(std::function<void(const nats::KvEntry&)> onEntry,
                                                  std::function<void()> ready) override {
    // Created before the lock is taken, so on the failing path the lock is released before the
    // dispatcher's thread is joined.
    auto d = std::make_shared<Dispatcher>();
    auto f = std::make_shared<std::function<void(const nats::KvEntry&)>>(std::move(onEntry));
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    auto& b = bucket();
    // The keys are copied first because current() erases expired entries from the map, which would
    // invalidate an iterator standing on one.
    std::vector<std::string> keys;
    for (const auto& [key, e] : b.latest) keys.push_back(key);
    for (const auto& key : keys)
      if (const auto* e = b.current(key)) d->post([f, copy = e->entry] { (*f)(copy); });
    // Queued after the existing entries and before the watcher is registered, all under one lock:
    // the callback sees the present contents, then `ready`, then later writes, with no gap or
    // repeat.
    d->post(std::move(ready));
    uint64_t id = s_->nextId++;
    b.watchers.push_back({id, d, f});
    return std::unique_ptr<nats::KvWatch>(std::make_unique<FakeWatch>(s_, name_, id, d));
  }

 private:
  Server::Bucket& bucket() { return s_->buckets[name_]; }
  uint64_t revisionOf(const std::string& key) {
    const auto* e = bucket().current(key);
    return e ? e->entry.revision : 0;
  }
  // A write done, as its caller hears of it.
  Result<uint64_t> answered(uint64_t revision) {
    // The flag is cleared as it is read, so one write is affected. The value is already stored by
    // now, and a retry with the old revision will fail as a mismatch.
    if (!std::exchange(s_->loseWriteAnswer, false)) return revision;
    return fail(Error("nats: timeout"));
  }

  std::shared_ptr<Server> s_;
  std::string name_;
};

class FakeStreamMessage final : public nats::StreamMessage {
 public:
  FakeStreamMessage(std::shared_ptr<Server> s, std::shared_ptr<Server::Consumer> c, std::string stream, uint64_t seq,
                    uint64_t deliveries, std::string data)
      : s_(std::move(s)), c_(std::move(c)), stream_(std::move(stream)), seq_(seq), deliveries_(deliveries),
        data_(std::move(data)) {}
  std::string_view data() const override { return data_; }
  uint64_t sequence() const override { return seq_; }
  uint64_t deliveries() const override { return deliveries_; }
  void ack() override {
    std::lock_guard lk(s_->mu);
    // An acknowledgement to a consumer made again since, or while the server is away, is lost.
    if (s_->down || s_->consumers[{stream_, c_->options.durable}] != c_) return;
    // Acknowledging a second time changes nothing.
    if (c_->pending.erase(seq_) == 0) return;
    auto& st = s_->streams[stream_];
    if (st.options.workQueue) st.messages.erase(seq_);
    // An acknowledgement frees a place under maxAckPending, which a waiting fetch may need.
    s_->streamChanged.notify_all();
  }
  void inProgress() override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return;
    // The wait restarts from now: with ackWaitMs at 1000 and a call 600 ms after delivery, the
    // message falls due at 1600 ms. An already acknowledged message is left alone.
    if (auto p = c_->pending.find(seq_); p != c_->pending.end())
      p->second.redeliverAt = Clock::now() + std::chrono::milliseconds(c_->options.ackWaitMs);
  }

 private:
  std::shared_ptr<Server> s_;
  std::shared_ptr<Server::Consumer> c_;
  std::string stream_;
  uint64_t seq_, deliveries_;
  std::string data_;
};

class FakePullConsumer final : public nats::PullConsumer {
 public:
  FakePullConsumer(std::shared_ptr<Server> s, std::shared_ptr<Server::Consumer> c) : s_(std::move(s)), c_(std::move(c)) {}

  // Returns as soon as one pass finds a message, without waiting to fill the batch, or empty when
  // the time is up. A timeout of 0 makes a single pass. An outage that begins during the wait
  // makes it fail.
  Result<std::vector<std::unique_ptr<nats::StreamMessage>>> fetch(int batch, int64_t timeoutMs) override {
    const auto& o = c_->options;
    std::unique_lock lk(s_->mu);
    // Fixed once, so that repeated wake-ups do not lengthen the wait.
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::unique_ptr<nats::StreamMessage>> out;
    if (s_->deliveriesHeld) s_->fetchedWhileHeld.insert(o.durable);
    for (;;) {
      if (s_->down) return fail(down());
      if (s_->deliveriesHeld) {
        if (Clock::now() >= until) return out;
        // Releasing the hold or changing the outage notifies this condition; the loop then tests
        // both flags afresh.
        s_->streamChanged.wait_until(lk, until);
        continue;
      }
      auto& st = s_->streams[o.stream];
      auto now = Clock::now();
      // Due again first, then what was never delivered, in stream order.
      for (auto& [seq, p] : c_->pending) {
        if (static_cast<int>(out.size()) >= batch) break;
        // Still within its acknowledgement wait, so some receiver may be working on it.
        if (p.redeliverAt > now) continue;
        auto m = st.messages.find(seq);
        if (m == st.messages.end()) continue;
        ++p.deliveries;
        p.redeliverAt = now + std::chrono::milliseconds(o.ackWaitMs);
        out.push_back(std::make_unique<FakeStreamMessage>(s_, c_, o.stream, seq, p.deliveries, m->second.data));
      }
      // New messages also stop at maxAckPending. With a limit of 2, a batch of 10 and three stored
      // messages, 1 and 2 go out and deliveredUpTo stays at 2; message 3 waits for an
      // acknowledgement. Redeliveries above skip this limit, being in `pending` already.
      for (auto it = st.messages.upper_bound(c_->deliveredUpTo);
           it != st.messages.end() && static_cast<int>(out.size()) < batch &&
           static_cast<int64_t>(c_->pending.size()) < o.maxAckPending;
           ++it) {
        // Advanced before the subject test, so messages meant for other consumers are passed over
        // once and not examined again.
        c_->deliveredUpTo = it->first;
        if (!matches(o.subject, it->second.subject)) continue;
        c_->pending[it->first] = {1, now + std::chrono::milliseconds(o.ackWaitMs)};
        out.push_back(std::make_unique<FakeStreamMessage>(s_, c_, o.stream, it->first, 1, it->second.data));
      }
      if (!out.empty() || now >= until) return out;
      // Woken by a store, an acknowledgement or the server's return; redeliveries are looked at
      // every few milliseconds.
      s_->streamChanged.wait_until(lk, std::min(until, now + std::chrono::milliseconds(5)));
    }
  }

  Result<nats::PullConsumer::State> state() override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    auto& st = s_->streams[c_->options.stream];
    nats::PullConsumer::State out{.unacknowledged = static_cast<int64_t>(c_->pending.size())};
    // Counts only messages this consumer's subject takes, and ignores any hold on deliveries.
    for (auto it = st.messages.upper_bound(c_->deliveredUpTo); it != st.messages.end(); ++it)
      out.undelivered += matches(c_->options.subject, it->second.subject);
    return out;
  }

 private:
  std::shared_ptr<Server> s_;
  std::shared_ptr<Server::Consumer> c_;
};

class FakeClient final : public nats::Client {
 public:
  FakeClient(std::shared_ptr<Server> s, nats::ClientOptions options) : s_(std::move(s)), options_(std::move(options)) {
    std::lock_guard lk(s_->mu);
    // Connecting works during an outage too; the connection callback is told of later changes, not
    // of the state at this moment.
    id_ = s_->nextId++;
    s_->clients[id_] = {dispatcher_, options_.onConnectionChange};
  }
  ~FakeClient() override {
    {
      // Unregistered before the barrier, so no new deliveries or connection changes are queued
      // behind it, and none of the earlier ones runs after the client is gone.
      std::lock_guard lk(s_->mu);
      s_->clients.erase(id_);
      std::erase_if(s_->subs, [&](const Server::Sub& sub) { return sub.client == id_; });
    }
    dispatcher_->barrier();
  }

  Status publish(const std::string& subject, std::string_view data, const nats::Headers& headers) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    // Posting under the lock gives each receiving client the messages in publish order. A client
    // with two matching subscriptions gets the message once for each.
    for (const auto& sub : s_->subs) {
      if ((sub.noEcho && sub.client == id_) || !matches(sub.pattern, subject)) continue;
      sub.dispatcher->post([h = sub.handler, m = std::make_shared<Message>(subject, std::string(data), headers)] { (*h)(*m); });
    }
    return {};
  }
  Result<std::unique_ptr<nats::Subscription>> subscribe(const std::string& subject, nats::Handler handler) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    uint64_t id = s_->nextId++;
    // Subscriptions of one client share its dispatcher, so their handlers run one at a time and a
    // slow one delays the others.
    s_->subs.push_back({id, id_, subject, std::make_shared<nats::Handler>(std::move(handler)), dispatcher_, options_.noEcho});
    return std::unique_ptr<nats::Subscription>(std::make_unique<FakeSubscription>(s_, id, dispatcher_));
  }
  Result<std::unique_ptr<nats::KvBucket>> keyValue(const std::string& bucket, const nats::BucketOptions& options) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    // The first caller's options stand; opening an existing bucket leaves them as they are.
    if (!s_->buckets.contains(bucket)) s_->buckets[bucket].options = options;
    return std::unique_ptr<nats::KvBucket>(std::make_unique<FakeBucket>(s_, bucket));
  }
  Status flush(int64_t) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    return {};
  }
  bool connected() const override {
    std::lock_guard lk(s_->mu);
    return !s_->down;
  }
  std::string connectedServer() const override { return connected() ? "nats://fake" : ""; }
  Status ensureStream(const nats::StreamOptions& options) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    if (!s_->streams.contains(options.name)) s_->streams[options.name].options = options;
    return {};
  }
  Status publishToStream(const std::string& subject, std::string_view data, const std::string& msgId,
                         nats::StreamPublished done) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    Server::Stream* stream = nullptr;
    for (auto& [name, st] : s_->streams)
      for (const auto& pattern : st.options.subjects)
        if (matches(pattern, subject)) stream = &st;
    // A subject no stream takes is reported through `done`, not by the return value, which fails
    // here only during an outage.
    Status outcome;
    if (!stream) {
      outcome = fail(Error("nats: no stream takes " + subject));
    } else {
      auto now = Clock::now();
      // Ids are forgotten once the window has passed: with a window of 1000 ms, a repeat after 999
      // ms is ignored and one after 1000 ms is stored as new.
      std::erase_if(stream->ids, [&](const auto& id) {
        return now - id.second >= std::chrono::milliseconds(stream->options.duplicateWindowMs);
      });
      // emplace keeps the first time seen, so repeats do not extend the window. A duplicate is not
      // stored but still reported as success. An empty id is never checked.
      if (msgId.empty() || stream->ids.emplace(msgId, now).second) {
        stream->messages[++stream->lastSequence] = {subject, std::string(data)};
        s_->streamChanged.notify_all();
      }
    }
    if (done) dispatcher_->post([done = std::move(done), outcome] { done(outcome); });
    return {};
  }
  Result<uint64_t> lastSequence(const std::string& stream) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    return s_->streams[stream].lastSequence;
  }
  Result<std::unique_ptr<nats::PullConsumer>> durableConsumer(const nats::ConsumerOptions& options) override {
    std::lock_guard lk(s_->mu);
    if (s_->down) return fail(down());
    // Kept with what it delivered and was not acknowledged, as the server keeps it.
    auto& c = s_->consumers[{options.stream, options.durable}];
    if (!c) c = std::make_shared<Server::Consumer>();
    // Options are replaced even for a known consumer, and pull consumers already open on it see
    // the new ones; its progress and pending messages remain.
    c->options = options;
    return std::unique_ptr<nats::PullConsumer>(std::make_unique<FakePullConsumer>(s_, c));
  }

 private:
  std::shared_ptr<Server> s_;
  nats::ClientOptions options_;
  uint64_t id_ = 0;
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>();
};

}  // namespace

// Clients and their handles share this state, so they keep working if they outlive the FakeNats.
FakeNats::FakeNats() : state_(std::make_shared<State>()) {}
FakeNats::~FakeNats() = default;

std::unique_ptr<nats::Client> FakeNats::connect(const nats::ClientOptions& options) {
  return std::make_unique<FakeClient>(state_, options);
}

void FakeNats::setDown(bool isDown) {
  std::lock_guard lk(state_->mu);
  // Setting the same state again tells no one, so clients hear only real changes.
  if (state_->down == isDown) return;
  state_->down = isDown;
  // Wakes fetches in progress, so that they fail at once instead of waiting out their time.
  state_->streamChanged.notify_all();
  for (const auto& [id, c] : state_->clients)
    if (c.onConnectionChange) c.dispatcher->post([f = c.onConnectionChange, up = !isDown] { f(up); });
}

void FakeNats::loseNextWriteAnswer() {
  std::lock_guard lk(state_->mu);
  state_->loseWriteAnswer = true;
}

void FakeNats::holdDeliveries(bool held) {
  std::lock_guard lk(state_->mu);
  state_->deliveriesHeld = held;
  // Both holding and releasing restart the count, so fetchesHeld must be read before the release.
  state_->fetchedWhileHeld.clear();
  state_->streamChanged.notify_all();
}

size_t FakeNats::fetchesHeld() const {
  std::lock_guard lk(state_->mu);
  // Counts distinct durable names: three fetches by one consumer count once.
  return state_->fetchedWhileHeld.size();
}

size_t FakeNats::streamMessages(const std::string& stream) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->streams.find(stream);
  // Looked up with find, so that asking about an unknown stream gives 0 without creating it.
  return it == state_->streams.end() ? 0 : it->second.messages.size();
}

}  // namespace halyx::testing
