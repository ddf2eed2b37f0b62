#include "platform/nats_client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nats/nats.h>

// Frees a message at once. natsMsg_Destroy hands every message to the library's collector
// thread instead and wakes it whenever it sleeps: for a message published with headers and for
// every message received, that was one more thread taking the CPU in turn, per message. The
// library exports this function (it is the collector's own); the messages given to it here are
// the caller's alone: one just published (the client copied it into its buffer) and one whose
// handler has returned (the client does not touch it after its handler).
extern "C" void natsMsg_free(void* object);

namespace halyx::nats {

namespace {

constexpr int64_t kStreamAckWaitMs = 5000;
// A NATS cluster starting with the nodes has no JetStream leader for its first seconds: making a
// stream or a bucket is tried again for this long before it counts as failed.
constexpr auto kJetStreamReadyWait = std::chrono::seconds(15);
constexpr auto kJetStreamRetryEvery = std::chrono::milliseconds(250);
constexpr const char* kReadyProbeKey = "_ready_probe";  // never written

// Calls attempt() until it succeeds or the JetStream wait is over; its last outcome.
template <class F>
auto untilJetStreamAnswers(F attempt) -> decltype(attempt()) {
  auto deadline = std::chrono::steady_clock::now() + kJetStreamReadyWait;
  for (;;) {
    auto outcome = attempt();
    if (outcome || std::chrono::steady_clock::now() >= deadline) return outcome;
    std::this_thread::sleep_for(kJetStreamRetryEvery);
  }
}

// The client's own text for a failed call, with the detail it keeps for this thread.
Error errorOf(std::string_view what, natsStatus s) {
  std::string text(what);
  text += ": ";
  text += natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  if (const char* detail = nats_GetLastError(&last); detail && *detail && std::string_view(detail) != natsStatus_GetText(s)) {
    text += " (";
    text += detail;
    text += ")";
  }
  return Error(std::move(text));
}

class ReceivedMsg final : public Received {
 public:
  explicit ReceivedMsg(natsMsg* m) : m_(m) {}
  std::string_view subject() const override { return natsMsg_GetSubject(m_); }
  std::string_view data() const override {
    return {natsMsg_GetData(m_), static_cast<size_t>(natsMsg_GetDataLength(m_))};
  }
  std::optional<std::string_view> header(const char* key) const override {
    const char* value = nullptr;
    if (natsMsgHeader_Get(m_, key, &value) != NATS_OK || !value) return std::nullopt;
    return std::string_view(value);
  }

 private:
  natsMsg* m_;
};

// What a subscription's callbacks reach; freed by the client once no callback can run any more.
struct SubscriptionState {
  Handler handler;
};

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* state = static_cast<SubscriptionState*>(closure);
  try {
    state->handler(ReceivedMsg(msg));
  } catch (...) {
    // A handler's failure must not unwind into the C client's thread.
  }
  if (msg) natsMsg_free(msg);  // the handler has returned; see natsMsg_free above
}

void onSubscriptionComplete(void* closure) { delete static_cast<SubscriptionState*>(closure); }

class NatsSubscription final : public Subscription {
 public:
  explicit NatsSubscription(natsSubscription* sub) : sub_(sub) {}
  ~NatsSubscription() override {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }

 private:
  natsSubscription* sub_;
};

KvEntry entryOf(kvEntry* e) {
  KvEntry out;
  out.key = kvEntry_Key(e);
  out.value.assign(static_cast<const char*>(kvEntry_Value(e)), static_cast<size_t>(kvEntry_ValueLen(e)));
  out.revision = kvEntry_Revision(e);
  out.deleted = kvEntry_Operation(e) != kvOp_Put;
  return out;
}

class NatsKvWatch final : public KvWatch {
 public:
  NatsKvWatch(kvWatcher* w, std::function<void(const KvEntry&)> onEntry, std::function<void()> ready) : w_(w) {
    thread_ = std::thread([this, onEntry = std::move(onEntry), ready = std::move(ready)] {
      for (;;) {
        kvEntry* e = nullptr;
        natsStatus s = kvWatcher_Next(&e, w_, 1000);
        if (s == NATS_TIMEOUT) continue;
        if (s != NATS_OK) return;  // stopped
        if (!e) {
          if (ready) ready();
          continue;
        }
        try {
          onEntry(entryOf(e));
        } catch (...) {
        }
        kvEntry_Destroy(e);
      }
    });
  }
  ~NatsKvWatch() override {
    kvWatcher_Stop(w_);
    thread_.join();
    kvWatcher_Destroy(w_);
  }

 private:
  kvWatcher* w_;
  std::thread thread_;
};

class NatsKvBucket final : public KvBucket {
 public:
  NatsKvBucket(kvStore* kv, jsCtx* js, std::string bucket) : kv_(kv), js_(js), bucket_(std::move(bucket)) {}
  ~NatsKvBucket() override { kvStore_Destroy(kv_); }

  Result<uint64_t> put(const std::string& key, std::string_view value) override {
    uint64_t rev = 0;
    if (natsStatus s = kvStore_Put(&rev, kv_, key.c_str(), value.data(), static_cast<int>(value.size())); s != NATS_OK)
      return fail(errorOf("put " + key, s));
    return rev;
  }
  Result<uint64_t> create(const std::string& key, std::string_view value) override {
    uint64_t rev = 0;
    if (natsStatus s = kvStore_Create(&rev, kv_, key.c_str(), value.data(), static_cast<int>(value.size()));
        s != NATS_OK)
      return fail(errorOf("create " + key, s));
    return rev;
  }
  Result<uint64_t> update(const std::string& key, std::string_view value, uint64_t last) override {
    uint64_t rev = 0;
    if (natsStatus s = kvStore_Update(&rev, kv_, key.c_str(), value.data(), static_cast<int>(value.size()), last);
        s != NATS_OK)
      return fail(errorOf("update " + key, s));
    return rev;
  }
  Result<std::optional<KvEntry>> get(const std::string& key) override {
    kvEntry* e = nullptr;
    natsStatus s = kvStore_Get(&e, kv_, key.c_str());
    if (s == NATS_NOT_FOUND) return std::optional<KvEntry>();
    if (s != NATS_OK) return fail(errorOf("get " + key, s));
    KvEntry out = entryOf(e);
    kvEntry_Destroy(e);
    return std::optional<KvEntry>(std::move(out));
  }
  Status erase(const std::string& key) override {
    if (natsStatus s = kvStore_Delete(kv_, key.c_str()); s != NATS_OK) return fail(errorOf("delete " + key, s));
    return {};
  }
  Status eraseIf(const std::string& key, uint64_t last) override {
    // The C client deletes unconditionally; a delete marker is a message on the key's subject
    // with a header saying so, and the stream checks the expected revision like any update.
    natsMsg* m = nullptr;
    const std::string subject = "$KV." + bucket_ + "." + key;
    natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, nullptr, 0);
    if (s == NATS_OK) s = natsMsgHeader_Set(m, "KV-Operation", "DEL");
    jsPubOptions opts;
    jsPubOptions_Init(&opts);
    opts.ExpectLastSubjectSeq = last;
    jsPubAck* ack = nullptr;
    if (s == NATS_OK) s = js_PublishMsg(&ack, js_, m, &opts, nullptr);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(m);
    if (s != NATS_OK) return fail(errorOf("delete " + key, s));
    return {};
  }
  Result<std::unique_ptr<KvWatch>> watchAll(std::function<void(const KvEntry&)> onEntry,
                                            std::function<void()> ready) override {
    kvWatcher* w = nullptr;
    if (natsStatus s = kvStore_WatchAll(&w, kv_, nullptr); s != NATS_OK) return fail(errorOf("watch", s));
    return std::unique_ptr<KvWatch>(std::make_unique<NatsKvWatch>(w, std::move(onEntry), std::move(ready)));
  }

 private:
  kvStore* kv_;
  jsCtx* js_;  // the client's, which outlives its buckets
  std::string bucket_;
};

// A pull subscription, kept alive by its consumer and by every message fetched through it that
// is still to be acknowledged (an acknowledgement goes through the subscription).
using SharedSubscription = std::shared_ptr<natsSubscription>;

class FetchedMessage final : public StreamMessage {
 public:
  FetchedMessage(natsMsg* m, SharedSubscription sub) : m_(m), sub_(std::move(sub)) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m_) == NATS_OK) {
      sequence_ = meta->Sequence.Stream;
      deliveries_ = meta->NumDelivered;
    }
    jsMsgMetaData_Destroy(meta);
  }
  ~FetchedMessage() override { natsMsg_Destroy(m_); }
  std::string_view data() const override {
    return {natsMsg_GetData(m_), static_cast<size_t>(natsMsg_GetDataLength(m_))};
  }
  uint64_t sequence() const override { return sequence_; }
  uint64_t deliveries() const override { return deliveries_; }
  // A lost acknowledgement only means the message is delivered again, which consumers expect.
  void ack() override { (void)natsMsg_Ack(m_, nullptr); }
  void inProgress() override { (void)natsMsg_InProgress(m_, nullptr); }

 private:
  natsMsg* m_;
  SharedSubscription sub_;
  uint64_t sequence_ = 0, deliveries_ = 1;
};

class NatsPullConsumer final : public PullConsumer {
 public:
  // The durable consumer stays on the server for whoever owns it next.
  NatsPullConsumer(natsSubscription* sub, jsCtx* js, std::string stream, std::string durable)
      : sub_(sub, &natsSubscription_Destroy), js_(js), stream_(std::move(stream)), durable_(std::move(durable)) {}

  Result<std::vector<std::unique_ptr<StreamMessage>>> fetch(int batch, int64_t timeoutMs) override {
    natsMsgList list{};
    jsErrCode ec{};
    natsStatus s = natsSubscription_Fetch(&list, sub_.get(), batch, timeoutMs, &ec);
    std::vector<std::unique_ptr<StreamMessage>> out;
    for (int i = 0; i < list.Count; ++i) {
      out.push_back(std::make_unique<FetchedMessage>(list.Msgs[i], sub_));
      list.Msgs[i] = nullptr;  // owned by its FetchedMessage now
    }
    natsMsgList_Destroy(&list);
    if (s != NATS_OK && s != NATS_TIMEOUT && out.empty()) return fail(errorOf("fetch", s));
    return out;
  }

  Result<State> state() override {
    // Asked by name: a subscription bound to a consumer that existed before does not know it.
    jsConsumerInfo* ci = nullptr;
    jsErrCode ec{};
    natsStatus s = js_GetConsumerInfo(&ci, js_, stream_.c_str(), durable_.c_str(), nullptr, &ec);
    if (s != NATS_OK) return fail(errorOf("consumer info", s));
    State state{.undelivered = ci->NumPending, .unacknowledged = ci->NumAckPending};
    jsConsumerInfo_Destroy(ci);
    return state;
  }

 private:
  SharedSubscription sub_;
  jsCtx* js_;  // the client's, which outlives its consumers
  std::string stream_, durable_;
};

class NatsClient final : public Client {
 public:
  explicit NatsClient(ClientOptions options) : options_(std::move(options)) {}
  ~NatsClient() override {
    closing_ = true;  // closing is no loss of the connection
    if (js_) jsCtx_Destroy(js_);
    if (jsAsync_) jsCtx_Destroy(jsAsync_);
    if (nc_) {
      natsConnection_Close(nc_);
      // The client calls back (disconnected, then closed) from a thread of its own after Close
      // returns: the object stays until the last of them has run.
      std::unique_lock lk(closeMu_);
      closedCv_.wait_for(lk, std::chrono::seconds(2), [this] { return closed_; });
      lk.unlock();
      natsConnection_Destroy(nc_);
    }
    // An acknowledgement being handled on a delivery thread finishes before its state goes.
    for (int i = 0; i < 1000 && acksInHand_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Status open(int64_t connectWaitMs) {
    natsOptions* opts = nullptr;
    if (natsStatus s = natsOptions_Create(&opts); s != NATS_OK) return fail(errorOf("nats options", s));
    struct Free {
      natsOptions* o;
      ~Free() { natsOptions_Destroy(o); }
    } freeOpts{opts};
    std::vector<const char*> servers;
    for (const auto& url : options_.servers) servers.push_back(url.c_str());
    if (natsStatus s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size())); s != NATS_OK)
      return fail(errorOf("nats servers " + shownServers(options_.servers), s));
    if (!options_.name.empty()) natsOptions_SetName(opts, options_.name.c_str());
    natsOptions_SetNoEcho(opts, options_.noEcho);
    if (options_.failWhileDisconnected) natsOptions_SetReconnectBufSize(opts, 1);  // 0 means the default
    natsOptions_SetAllowReconnect(opts, true);
    natsOptions_SetMaxReconnect(opts, -1);  // a restarted server is rejoined however long it took
    natsOptions_SetReconnectWait(opts, 250);
    natsOptions_SetTimeout(opts, 2000);
    natsOptions_SetPingInterval(opts, 2000);  // a dead server is noticed within seconds
    natsOptions_UseGlobalMessageDelivery(opts, true);  // a few delivery threads, not one per subscription
    natsOptions_SetDisconnectedCB(opts, &NatsClient::onDisconnected, this);
    natsOptions_SetReconnectedCB(opts, &NatsClient::onReconnected, this);
    natsOptions_SetClosedCB(opts, &NatsClient::onClosed, this);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectWaitMs);
    natsStatus s = NATS_OK;
    for (;;) {
      s = natsConnection_Connect(&nc_, opts);
      if (s == NATS_OK || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (s != NATS_OK) return fail(errorOf("connect to " + shownServers(options_.servers), s));
    connected_ = true;
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.Wait = 2000;  // a key-value call gives up after 2 s (a server on loopback answers in well under 1 ms)
    if (s = natsConnection_JetStream(&js_, nc_, &jsOpts); s != NATS_OK) return fail(errorOf("JetStream", s));
    // Publishing to streams gets its acknowledgements through a handler, never waiting; its own
    // callers bound what is in flight, far below this.
    jsOpts.PublishAsync.MaxPending = 1 << 20;
    jsOpts.PublishAsync.AckHandler = &NatsClient::onStreamAck;
    jsOpts.PublishAsync.AckHandlerClosure = this;
    if (s = natsConnection_JetStream(&jsAsync_, nc_, &jsOpts); s != NATS_OK) return fail(errorOf("JetStream", s));
    return {};
  }

  Status publish(const std::string& subject, std::string_view data, const Headers& headers) override {
    natsStatus s;
    if (headers.empty()) {
      s = natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
    } else {
      natsMsg* m = nullptr;
      s = natsMsg_Create(&m, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
      for (const auto& [key, value] : headers)
        if (s == NATS_OK) s = natsMsgHeader_Set(m, key.c_str(), value.c_str());
      if (s == NATS_OK) s = natsConnection_PublishMsg(nc_, m);
      if (m) natsMsg_free(m);  // copied into the client's buffer; see natsMsg_free above
    }
    if (s != NATS_OK) return fail(errorOf("publish to " + subject, s));
    return {};
  }

  Result<std::unique_ptr<Subscription>> subscribe(const std::string& subject, Handler handler) override {
    auto* state = new SubscriptionState{std::move(handler)};
    natsSubscription* sub = nullptr;
    if (natsStatus s = natsConnection_Subscribe(&sub, nc_, subject.c_str(), &onMessage, state); s != NATS_OK) {
      delete state;
      return fail(errorOf("subscribe to " + subject, s));
    }
    // The state outlives every callback: the client frees it once the subscription is done.
    natsSubscription_SetOnCompleteCB(sub, &onSubscriptionComplete, state);
    return std::unique_ptr<Subscription>(std::make_unique<NatsSubscription>(sub));
  }

  Result<std::unique_ptr<KvBucket>> keyValue(const std::string& bucket, const BucketOptions& options) override {
    return untilJetStreamAnswers([&] { return openBucket(bucket, options); });
  }

  Result<std::unique_ptr<KvBucket>> openBucket(const std::string& bucket, const BucketOptions& options) {
    kvStore* kv = nullptr;
    natsStatus s = js_KeyValue(&kv, js_, bucket.c_str());
    if (s == NATS_NOT_FOUND) {
      kvConfig cfg;
      kvConfig_Init(&cfg);
      cfg.Bucket = bucket.c_str();
      cfg.History = static_cast<uint8_t>(options.history);
      cfg.TTL = options.ttlMs * 1'000'000;  // nanoseconds
      cfg.Replicas = options.replicas;
      s = js_CreateKeyValue(&kv, js_, &cfg);
      // Another node may have made it in the meantime.
      if (s != NATS_OK) s = js_KeyValue(&kv, js_, bucket.c_str());
    }
    if (s != NATS_OK) return fail(errorOf("key-value bucket " + bucket, s));
    // A bucket just made on a NATS cluster answers once its copies have chosen their leader: a
    // read of a key nobody writes tells.
    kvEntry* probe = nullptr;
    s = kvStore_Get(&probe, kv, kReadyProbeKey);
    kvEntry_Destroy(probe);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
      kvStore_Destroy(kv);
      return fail(errorOf("key-value bucket " + bucket, s));
    }
    return std::unique_ptr<KvBucket>(std::make_unique<NatsKvBucket>(kv, js_, bucket));
  }

  Status flush(int64_t timeoutMs) override {
    if (natsStatus s = natsConnection_FlushTimeout(nc_, timeoutMs); s != NATS_OK) return fail(errorOf("flush", s));
    return {};
  }

  bool connected() const override { return connected_.load(); }

  std::string connectedServer() const override {
    char url[512] = {0};
    if (natsConnection_GetConnectedUrl(nc_, url, sizeof url) != NATS_OK) return {};
    return withoutCredentials(url);
  }

  Status ensureStream(const StreamOptions& options) override {
    return untilJetStreamAnswers([&] { return makeStream(options); });
  }

  Status makeStream(const StreamOptions& options) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = options.name.c_str();
    std::vector<const char*> subjects;
    for (const auto& subject : options.subjects) subjects.push_back(subject.c_str());
    cfg.Subjects = subjects.data();
    cfg.SubjectsLen = static_cast<int>(subjects.size());
    cfg.Retention = options.workQueue ? js_WorkQueuePolicy : js_LimitsPolicy;
    cfg.Storage = js_FileStorage;
    cfg.Duplicates = options.duplicateWindowMs * 1'000'000;  // nanoseconds
    cfg.Replicas = options.replicas;
    jsStreamInfo* si = nullptr;
    jsErrCode ec{};
    // Made now, or by another node first (perhaps with other settings: it is used as it is);
    // either way it is there once its leader answers.
    (void)js_AddStream(&si, js_, &cfg, nullptr, &ec);
    jsStreamInfo_Destroy(si);
    si = nullptr;
    natsStatus s = js_GetStreamInfo(&si, js_, options.name.c_str(), nullptr, &ec);
    jsStreamInfo_Destroy(si);
    if (s != NATS_OK) return fail(errorOf("stream " + options.name, s));
    return {};
  }

  Status publishToStream(const std::string& subject, std::string_view data, const std::string& msgId,
                         StreamPublished done) override {
    natsMsg* m = nullptr;
    natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(m, "Nats-Msg-Id", msgId.c_str());
    if (s != NATS_OK) {
      natsMsg_Destroy(m);
      return fail(errorOf("publish to " + subject, s));
    }
    {
      std::lock_guard lk(streamMu_);
      streamPending_[msgId] = std::move(done);
    }
    // An acknowledgement that never comes (the server went away) is given up as an error after
    // a while, rather than kept by the client for ever.
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kStreamAckWaitMs;
    s = js_PublishMsgAsync(jsAsync_, &m, &po);
    natsMsg_Destroy(m);  // no effect once the client owns it
    if (s != NATS_OK) {
      std::lock_guard lk(streamMu_);
      streamPending_.erase(msgId);
      return fail(errorOf("publish to " + subject, s));
    }
    return {};
  }

  Result<uint64_t> lastSequence(const std::string& stream) override {
    // The stream's own count, not the last message of one subject: a server may answer that
    // one's removal with "no message" while the subject still holds earlier messages.
    jsStreamInfo* si = nullptr;
    jsErrCode ec{};
    natsStatus s = js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &ec);
    if (s != NATS_OK) return fail(errorOf("stream " + stream, s));
    uint64_t seq = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    return seq;
  }

  Result<std::unique_ptr<PullConsumer>> durableConsumer(const ConsumerOptions& options) override {
    jsConsumerConfig cfg;
    jsConsumerConfig_Init(&cfg);
    cfg.Durable = options.durable.c_str();
    cfg.DeliverPolicy = js_DeliverAll;
    cfg.AckPolicy = js_AckExplicit;
    cfg.AckWait = options.ackWaitMs * 1'000'000;  // nanoseconds
    cfg.MaxAckPending = options.maxAckPending;
    cfg.FilterSubject = options.subject.c_str();
    jsConsumerInfo* ci = nullptr;
    jsErrCode ec{};
    natsStatus s = js_GetConsumerInfo(&ci, js_, options.stream.c_str(), options.durable.c_str(), nullptr, &ec);
    if (s == NATS_NOT_FOUND || ec == JSConsumerNotFoundErr) {
      ec = {};
      s = js_AddConsumer(nullptr, js_, options.stream.c_str(), &cfg, nullptr, &ec);
    } else if (s == NATS_OK && ci->Config &&
               (ci->Config->AckWait != cfg.AckWait || ci->Config->MaxAckPending != cfg.MaxAckPending)) {
      // Made by an earlier version with other timings: brought to these. A server that refuses
      // leaves it as it was, which only delivers again later what was not acknowledged.
      jsConsumerConfig now = *ci->Config;
      now.AckWait = cfg.AckWait;
      now.MaxAckPending = cfg.MaxAckPending;
      jsErrCode updateError{};
      (void)js_UpdateConsumer(nullptr, js_, options.stream.c_str(), &now, nullptr, &updateError);
    }
    jsConsumerInfo_Destroy(ci);
    if (s != NATS_OK) return fail(errorOf("consumer " + options.durable, s));
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = options.stream.c_str();
    so.Config = cfg;
    so.ManualAck = true;
    natsSubscription* sub = nullptr;
    s = js_PullSubscribe(&sub, js_, options.subject.c_str(), options.durable.c_str(), nullptr, &so, &ec);
    if (s != NATS_OK) return fail(errorOf("consumer " + options.durable, s));
    return std::unique_ptr<PullConsumer>(std::make_unique<NatsPullConsumer>(sub, js_, options.stream, options.durable));
  }

 private:
  static void onStreamAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* self = static_cast<NatsClient*>(closure);
    ++self->acksInHand_;
    struct Done {
      NatsClient* c;
      ~Done() { --c->acksInHand_; }
    } done_{self};
    if (self->closing_) {
      natsMsg_Destroy(msg);
      return;
    }
    const char* id = nullptr;
    StreamPublished done;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id) {
      std::lock_guard lk(self->streamMu_);
      if (auto it = self->streamPending_.find(id); it != self->streamPending_.end()) {
        done = std::move(it->second);
        self->streamPending_.erase(it);
      }
    }
    natsMsg_Destroy(msg);
    if (!done) return;
    Status outcome;
    if (!pa) {
      std::string text = "stream refused the message: ";
      text += pae ? natsStatus_GetText(pae->Err) : "no acknowledgement";
      if (pae && pae->ErrText && *pae->ErrText) text += std::string(" (") + pae->ErrText + ")";
      outcome = fail(Error(std::move(text)));
    }
    try {
      done(outcome);
    } catch (...) {
      // A callback's failure must not unwind into the C client's thread.
    }
  }

  static void onDisconnected(natsConnection*, void* closure) { static_cast<NatsClient*>(closure)->changed(false); }
  static void onReconnected(natsConnection*, void* closure) { static_cast<NatsClient*>(closure)->changed(true); }
  static void onClosed(natsConnection*, void* closure) {
    auto* self = static_cast<NatsClient*>(closure);
    std::lock_guard lk(self->closeMu_);
    self->closed_ = true;
    self->closedCv_.notify_all();
  }
  void changed(bool connected) {
    connected_ = connected;
    if (closing_) return;
    if (options_.onConnectionChange) options_.onConnectionChange(connected);
  }

  ClientOptions options_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  jsCtx* jsAsync_ = nullptr;  // for publishing to streams
  std::mutex streamMu_;
  std::unordered_map<std::string, StreamPublished> streamPending_;  // by message id
  std::atomic<int> acksInHand_{0};  // acknowledgement handlers running now
  std::mutex closeMu_;
  std::condition_variable closedCv_;
  bool closed_ = false;  // the client's last callback has run
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
};

}  // namespace

std::string withoutCredentials(const std::string& url) {
  auto scheme = url.find("://");
  size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', host);
  if (at == std::string::npos) return url;
  return url.substr(0, host) + "***" + url.substr(at);
}

std::string shownServers(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& url : servers) {
    if (!out.empty()) out += ", ";
    out += withoutCredentials(url);
  }
  return out;
}

Result<std::unique_ptr<Client>> connect(const ClientOptions& options, int64_t connectWaitMs) {
  auto client = std::make_unique<NatsClient>(options);
  if (auto st = client->open(connectWaitMs); !st) return fail(st.error());
  return std::unique_ptr<Client>(std::move(client));
}

}  // namespace halyx::nats
