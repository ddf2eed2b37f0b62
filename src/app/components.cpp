#include "app/components.hpp"

#include "api/register.hpp"
#include "app/database_options.hpp"
#include "app/operations.hpp"
#include "app/cut_off_watch.hpp"
#include "app/readiness.hpp"
#include "auth/apikey.hpp"
#include "auth/cached_adapter.hpp"
#include "auth/composite.hpp"
#include "auth/ums.hpp"
#include "cluster/node.hpp"
#include "cluster/record_stream.hpp"
#include "core/format.hpp"
#include "foundation/logger/log.hpp"
#include "platform/async_http_client.hpp"
#include "platform/http/router.hpp"
#include "platform/metrics/catalog.hpp"
#include "moderator/moderator.hpp"
#include "router/router.hpp"
#include "hub/router_wrapper.hpp"
#include "secretary/secretary.hpp"
#include "storage/pg/pg_index.hpp"
#include "storage/pg/pg_piece_mirror.hpp"
#include "storage/pg/pg_session_contents.hpp"
#include "storage/pg/pg_uploads.hpp"
#include "hub/hub.hpp"

namespace halyx {

namespace {

// Time limit of one token verification at the user service.
constexpr auto kUMSTimeout = std::chrono::seconds(30);

// The adapter every token goes through; `agentKeys` gets the API-key adapter, when there is one.
Result<std::shared_ptr<auth::Adapter>> makeAdapter(const Config& cfg, httpclient::AsyncHttpClient& outbound,
                                                   std::shared_ptr<auth::APIKeyAdapter>& agentKeys) {
  // The user-service adapter is put in first and unconditionally, so the list has one entry, or
  // two when agent keys are configured, and front() below is valid.
  std::vector<std::shared_ptr<auth::Adapter>> list;
  list.push_back(std::make_shared<auth::UMSAdapter>(cfg.ums, kUMSTimeout, &outbound));
  Log("UMS authentication enabled: {{endpoint}}", "endpoint", cfg.ums);
  if (!cfg.apiKeys.empty()) {
    auto keys = auth::NewAgentKeyAdapter(cfg.apiKeys);
    if (!keys) return fail(errorf("failed to create API Key adapter: %w", keys.error()));
    // The caller and the list share this one object, which is how a later key reload can reach the
    // keys inside the finished adapter.
    agentKeys = *keys;
    list.push_back(*keys);
    Log("API Key authentication enabled with {{count}} keys", "count", cfg.apiKeys.size());
  }
  std::shared_ptr<auth::Adapter> adapter = list.front();
  // A lone user-service adapter is used directly; the composite is built only when agent keys add
  // a second entry.
  if (list.size() > 1) {
    auto composite = auth::NewCompositeAdapter(list);
    if (!composite) return fail(errorf("failed to create composite adapter: %w", composite.error()));
    adapter = *composite;
  }
  Log("Auth adapter initialized: {{name}}", "name", adapter->GetName());
  // The cache is the outermost layer, wrapped around whichever adapter was chosen, so it covers
  // user-service tokens and agent keys alike.
  return std::make_shared<auth::CachedAdapter>(adapter, std::chrono::seconds(cfg.tokenCacheSeconds));
}

// The hub's limits as the configuration sets them.
HubOptions hubOptionsFrom(const Config& cfg) {
  HubOptions s;
  s.agentName = cfg.name;
  s.pingInterval = std::chrono::milliseconds(cfg.pingIntervalMs);
  s.pongTimeout = std::chrono::milliseconds(cfg.pongTimeoutMs);
  s.queue.maxMessages = static_cast<size_t>(cfg.outboundQueueMessages);
  s.queue.maxBytes = static_cast<size_t>(cfg.outboundQueueBytes);
  s.limits = {.connectionsPerHuman = cfg.limits.connectionsPerHuman,
              .connectionsPerAgent = cfg.limits.connectionsPerAgentKey,
              .historyRequestsPerWindow = cfg.limits.historyRequestsPerWindow,
              .sessionsPerHour = cfg.limits.sessionsPerHour};
  s.agentJoins = cfg.limits.agentJoins;
  s.replyRuns.replyBytes = cfg.limits.replyBytes;
  s.openRuns.replyBytes = cfg.limits.replyBytes;
  // The nodes of a cluster write each other's sessions: what one hands over counts as written.
  s.replyRuns.sizesShared = cfg.cluster.enabled();
  return s;
}

}  // namespace

Components::Components() = default;
Components::~Components() {
  // A scrape under way ends before the components its samplers read go.
  metrics::clearSamplers();
  cutOffWatch.reset();
  readiness.reset();
  // Its threads hand envelopes to the secretary, which goes first.
  if (recordStream) recordStream->halt();
  if (!blocking) return;
  blocking->stop();  // queued calls are dropped; one under way finishes within its own time-out
  blocking->join();
}

Result<std::unique_ptr<Components>> assemble(const Config& cfg) {
  auto db = storage::InitDB(kDatabasePath);
  if (!db) return fail(errorf("failed to init database: %w", db.error()));
  auto c = std::make_unique<Components>();
  c->db = *db;
  c->files = std::make_unique<storage::FileStore>(kDataDir);
  // The nodes of a cluster on this machine record into the same files.
  if (cfg.cluster.enabled()) {
    c->files->shareWithOtherProcesses();
    c->files->journalAs(cfg.cluster.nodeId);
  }
  // Appends a crash tore or a power loss took are written again before anything is recorded.
  c->files->recoverJournals();
  if (cfg.database.enabled()) {
    // Sessions' contents go to PostgreSQL, which every node reaches.
    auto options = databaseOptions(cfg.database);
    if (!options) return fail(errorf("failed to init database: %w", options.error()));
    auto pool = storage::openPgDatabase(*options, static_cast<int>(cfg.database.pool));
    if (!pool) return fail(errorf("failed to init database: %w", pool.error()));
    c->pg = *pool;
    c->contents = std::make_unique<storage::PgSessionContents>(c->pg);
    c->uploads = std::make_unique<storage::PgUploads>(c->pg);
    // So is the index; what the I/O threads write of it goes through a queue of its own.
    c->pgWrites = std::make_shared<storage::PgWriteBehind>(c->pg);
    c->messages = std::make_unique<storage::PgMessageIndex>(c->pg, c->pgWrites);
    c->channels = std::make_unique<storage::PgChannelIndex>(c->pg, c->pgWrites);
    c->sessions = std::make_unique<storage::PgSessionIndex>(c->pg, c->pgWrites, *c->contents);
    // The pieces of replies being streamed stay in fragment files, with a copy there for the
    // node that takes over a partition.
    c->pieceMirror = std::make_unique<storage::PgPieceMirror>(c->pg);
    c->files->mirrorPiecesTo(c->pieceMirror.get());
  } else {
    c->contents = std::make_unique<storage::FileSessionContents>(*c->files);
    c->uploads = std::make_unique<storage::FileUploads>(kUploadDir);
    c->messages = std::make_unique<storage::MessageStore>(c->db);
    c->channels = std::make_unique<storage::ChannelStore>(c->db);
    c->sessions = std::make_unique<storage::SessionStore>(c->db, *c->contents);
  }
  c->outbound = std::make_unique<httpclient::AsyncHttpClient>();
  c->blocking = std::make_unique<boost::asio::thread_pool>(kBlockingThreads);
  c->moderator = std::make_unique<moderator::Moderator>(std::chrono::seconds(cfg.floorIdleSeconds));
  c->sessionSizes = std::make_unique<secretary::SessionSizes>(cfg.limits.sessionFileBytes);
  c->secretary = std::make_unique<secretary::Secretary>(
      c->messages.get(), *c->files, c->sessions.get(),
      secretary::SecretaryOptions{
          .sizes = c->sessionSizes.get(), .replyBytes = cfg.limits.replyBytes, .contents = c->contents.get()});
  // Replies an earlier process left unfinished are recorded as stopped before anything new
  // comes in; in a cluster, each node does so for the partitions it takes.
  if (!cfg.cluster.enabled()) c->secretary->sweepLeftoverRuns({});
  c->router = std::make_unique<router::MessageRouter>(c->messages.get(), *c->channels, c->sessions.get(),
                                                      c->moderator.get());

  auto adapter = makeAdapter(cfg, *c->outbound, c->agentKeys);
  if (!adapter) return fail(adapter.error());
  c->adapter = *adapter;
  secretary::Recorder* recorder = c->secretary.get();
  if (cfg.cluster.enabled()) {
    auto stream = cluster::RecordStream::start({.cluster = cfg.cluster.name,
                                                .node = cfg.cluster.nodeId,
                                                .natsUrls = cfg.cluster.natsUrls,
                                                .partitions = static_cast<int>(cfg.cluster.partitions)},
                                               *c->secretary);
    if (!stream) return fail(stream.error());
    c->recordStream = std::move(*stream);
    recorder = c->recordStream.get();
  }
  HubServices services{.router = c->router.get(),
                       .moderator = c->moderator.get(),
                       .contents = c->contents.get(),
                       .messages = c->messages.get(),
                       .secretary = recorder,
                       .sessionSizes = c->sessionSizes.get(),
                       .agentKeys = c->agentKeys.get()};
  c->hub = std::make_unique<Hub>(hubOptionsFrom(cfg), *c->adapter, *c->channels, *c->blocking, services);
  c->routerWrapper = std::make_unique<RouterWrapper>(c->hub->delivery());
  if (cfg.cluster.enabled()) {
    auto node = cluster::ClusterNode::start({.name = cfg.cluster.name,
                                             .nodeId = cfg.cluster.nodeId,
                                             .natsUrls = cfg.cluster.natsUrls,
                                             .partitions = static_cast<int>(cfg.cluster.partitions),
                                             .floorIdle = std::chrono::seconds(cfg.floorIdleSeconds)},
                                            *c->hub, c->moderator.get());
    if (!node) return fail(node.error());
    c->cluster = std::move(*node);
  }
  c->secretary->SetMessageRouter(c->routerWrapper.get());
  if (c->recordStream) c->recordStream->begin([node = c->cluster.get()] { return node->liveNodes(); });
  c->readiness = std::make_unique<Readiness>(ReadinessSources{.db = c->db,
                                                              .pg = c->pg,
                                                              .dataDir = kDataDir,
                                                              .secretary = c->secretary.get(),
                                                              .node = c->cluster.get(),
                                                              .stream = c->recordStream.get()});
  if (c->cluster && c->pg) {
    // Without a database the node's data is its own files: there is nothing to move away from.
    auto after = std::chrono::seconds(cfg.cluster.cutOffSeconds);
    c->cutOffWatch = std::make_unique<CutOffWatch>(CutOffSources{
        .natsConnected = [node = c->cluster.get()] { return node->connected(); },
        .pgAnswers = [pg = c->pg] { return static_cast<bool>(pg->run("SELECT 1")); },
        .onChange =
            [hub = c->hub.get(), seconds = cfg.cluster.cutOffSeconds](bool cutOff) {
              if (!cutOff) {
                hub->setCutOff(false);
                Log("cluster: NATS or PostgreSQL reachable again: accepting connections");
                return;
              }
              size_t closed = hub->setCutOff(true);
              Log("cluster: neither NATS nor PostgreSQL reachable for {{s}} s: closed {{n}} connections with 1012, "
                  "refusing new ones",
                  "s", seconds, "n", closed);
            },
        .after = after});
  }
  registerSamplers(*c);

  // The routes, in the order of the route table: the web client's, the API's, the hub's and the
  // download (/health follows in the serve command).
  http::Router& routes = http::defaultRouter();
  api::Deps deps{.sessions = c->sessions.get(),
                 .channels = c->channels.get(),
                 .messages = c->messages.get(),
                 .contents = c->contents.get(),
                 .uploads = c->uploads.get(),
                 .adapter = c->adapter.get(),
                 .proxyBodyBytes = static_cast<uint64_t>(cfg.limits.proxyBodyBytes)};
  if (auto st = api::registerWebClient(deps, cfg.ums, routes, *c->blocking, *c->outbound); !st) return fail(st.error());
  if (auto st = api::RegisterAPIs(deps, routes, *c->blocking); !st) return fail(st.error());
  Hub* hub = c->hub.get();
  if (auto st = routes.handle("/ws", [hub](http::HttpContext& ctx) { return hub->handleWebSocket(ctx); }); !st)
    return fail(st.error());
  if (auto st = api::registerDownload(routes, *c->blocking, *c->uploads); !st) return fail(st.error());
  return c;
}

}  // namespace halyx
