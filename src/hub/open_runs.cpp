#include "hub/open_runs.hpp"

#include <algorithm>
#include <functional>

#include "protocol/inbound.hpp"
#include "protocol/stream_piece.hpp"

namespace halyx {

namespace bj = boost::json;

OpenRuns::OpenRuns(OpenRunLimits limits)
    : limits_(limits),
      runsPerShard_(std::max<size_t>(1, limits.runs / std::max<size_t>(1, limits.shards))),
      bytesPerShard_(std::max<int64_t>(1, limits.bytes / static_cast<int64_t>(std::max<size_t>(1, limits.shards)))),
      shards_(std::make_unique<Shard[]>(std::max<size_t>(1, limits.shards))) {}

OpenRuns::Shard& OpenRuns::shardOf(const SessionView& key) const {
  // Another mix than the map's own use of the hash, so a shard's sessions still spread in its map.
  size_t h = KeyHash{}(key);
  return shards_[(h ^ (h >> 29)) % std::max<size_t>(1, limits_.shards)];
}

void OpenRuns::delivered(const protocol::EnvelopeMessage& e, const SharedText& bytes) {
  if (e.sessionID.empty() || (e.payload.type != "chat" && e.payload.type != "stop_stream")) return;
  dispatch(e, *bytes);
}

void OpenRuns::deliveredElsewhere(const std::string& text) {
  protocol::EncodedPayload payload = protocol::encodedPayload(text);
  // Most of what other nodes send is neither: it is passed over without being parsed. A chat
  // message without a status (a person's) is not parsed either.
  if (payload.type == "chat") {
    if (payload.data.find("\"status\":\"") == std::string_view::npos) return;
  } else if (payload.type != "stop_stream") {
    return;
  }
  auto e = protocol::decodeEnvelope(text);
  if (!e || e->sessionID.empty()) return;
  dispatch(*e, text);
}

void OpenRuns::dispatch(const protocol::EnvelopeMessage& e, std::string_view text) {
  if (e.payload.type == "stop_stream") {
    // A stop names the speaker it stops; one without recipients stops everyone in the session.
    end(e.channel, e.sessionID, e.to);
    return;
  }
  const auto* o = e.payload.data.if_object();
  if (!o) return;
  std::string status = protocol::textMember(*o, "status");
  if (status == "finished" || status == "error") {
    end(e.channel, e.sessionID, {&e.from, 1});
    return;
  }
  if (!protocol::isStreamPiece(e.payload.data)) return;
  auto index = protocol::pieceIndex(e.payload.data);
  std::string_view data = protocol::encodedPayload(text).data;
  if (!index || data.empty()) return;
  const auto* content = o->if_contains("content");
  int64_t contentBytes = content && content->is_string() ? static_cast<int64_t>(content->get_string().size()) : 0;
  keep(e, *index, contentBytes, data);
}

void OpenRuns::keep(const protocol::EnvelopeMessage& e, int64_t index, int64_t contentBytes, std::string_view data) {
  const SessionView key{e.channel, e.sessionID};
  Shard& s = shardOf(key);
  std::lock_guard lk(s.mu);
  auto at = s.sessions.find(key);
  Run* run = nullptr;
  size_t position = 0;
  if (at != s.sessions.end()) {
    auto& runs = at->second;
    auto it = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.from == e.from; });
    if (it != runs.end()) {
      run = &*it;
      position = static_cast<size_t>(it - runs.begin());
    }
  }
  if (!run) {
    // A run is kept from its first piece only: one whose start this node did not see (it was
    // let go, or the channel was not followed here yet) would be answered with a gap.
    if (index != 0) return;
    if (at == s.sessions.end()) at = s.sessions.try_emplace(SessionKey{e.channel, e.sessionID}).first;
    at->second.push_back(Run{.from = e.from});
    position = at->second.size() - 1;
    run = &at->second.back();
    ++s.runs;
    s.bytes += run->held();
  } else if (index == 0) {
    // A new reply from the start: what the old one held is let go.
    s.bytes -= run->held();
    run->text.clear();
    run->pieces.clear();
    run->contentBytes = 0;
    s.bytes += run->held();
  }
  if (run->contentBytes + contentBytes > limits_.replyBytes) {
    erase(s, at, position);
    return;
  }
  s.bytes -= run->held();
  run->pieces.push_back({index, run->text.size(), data.size()});
  run->text.append(data);
  run->contentBytes += contentBytes;
  run->fromUsername = e.fromUsername;
  run->touched = ++s.clock;
  s.bytes += run->held();
  trim(s);
}

void OpenRuns::ended(const std::string& channel, const std::string& session, const std::string& sender) {
  end(channel, session, {&sender, 1});
}

void OpenRuns::end(const std::string& channel, const std::string& session, std::span<const std::string> senders) {
  const SessionView key{channel, session};
  Shard& s = shardOf(key);
  std::lock_guard lk(s.mu);
  auto at = s.sessions.find(key);
  if (at == s.sessions.end()) return;
  for (size_t i = at->second.size(); i-- > 0;) {
    if (!senders.empty() && std::find(senders.begin(), senders.end(), at->second[i].from) == senders.end()) continue;
    bool last = at->second.size() == 1;
    erase(s, at, i);
    if (last) return;  // the session's entry went with its last run
  }
}

void OpenRuns::trim(Shard& s) {
  while (s.runs > runsPerShard_ || s.bytes > bytesPerShard_) {
    auto oldest = s.sessions.end();
    size_t which = 0;
    uint64_t touched = UINT64_MAX;
    for (auto it = s.sessions.begin(); it != s.sessions.end(); ++it)
      for (size_t i = 0; i < it->second.size(); ++i)
        if (it->second[i].touched < touched) {
          touched = it->second[i].touched;
          oldest = it;
          which = i;
        }
    if (oldest == s.sessions.end()) return;
    erase(s, oldest, which);
  }
}

void OpenRuns::erase(Shard& s, Sessions::iterator at, size_t run) {
  s.bytes -= at->second[run].held();
  --s.runs;
  at->second.erase(at->second.begin() + static_cast<std::ptrdiff_t>(run));
  if (at->second.empty()) s.sessions.erase(at);
}

std::vector<OpenRunSnapshot> OpenRuns::snapshot(const std::string& channel, const std::string& session) const {
  const SessionView key{channel, session};
  Shard& s = shardOf(key);
  std::vector<Run> runs;
  {
    std::lock_guard lk(s.mu);
    auto at = s.sessions.find(key);
    if (at == s.sessions.end()) return {};
    runs = at->second;
  }
  // Ordered outside the lock: deliveries to the session go on meanwhile.
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.from < b.from; });
  std::vector<OpenRunSnapshot> out(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& r = runs[i];
    std::stable_sort(r.pieces.begin(), r.pieces.end(), [](const Piece& a, const Piece& b) { return a.index < b.index; });
    OpenRunSnapshot& o = out[i];
    o.from = std::move(r.from);
    o.fromUsername = std::move(r.fromUsername);
    o.text = std::make_shared<const std::string>(std::move(r.text));
    o.pieces.reserve(r.pieces.size());
    for (const Piece& p : r.pieces) o.pieces.push_back(std::string_view(*o.text).substr(p.offset, p.length));
  }
  return out;
}

size_t OpenRuns::runCount() const {
  size_t n = 0;
  for (size_t i = 0; i < std::max<size_t>(1, limits_.shards); ++i) {
    std::lock_guard lk(shards_[i].mu);
    n += shards_[i].runs;
  }
  return n;
}

}  // namespace halyx
