#include "support/history_checker.hpp"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "support/process.hpp"

namespace bj = boost::json;

namespace halyx::testing {

ClientLog::ClientLog(const std::filesystem::path& file, std::string client)
    : out_(file, std::ios::app), client_(std::move(client)) {}

void ClientLog::write(const char* event, const std::string& session, const std::string& message) {
  std::string line = bj::serialize(bj::object{{"client", client_}, {"event", event}, {"session", session}, {"message", message}});
  std::lock_guard lk(mu_);
  out_ << line << '\n';
  out_.flush();  // a test that fails half way still leaves what happened
}

namespace {

struct Event {
  std::string client, event, session, message;
};

std::vector<Event> readLog(const std::filesystem::path& file) {
  std::vector<Event> events;
  std::string text = readFile(file);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    boost::system::error_code ec;
    bj::value v = bj::parse(std::string_view(text).substr(at, end - at), ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    auto field = [&](const char* key) {
      const auto* f = o.if_contains(key);
      return f && f->is_string() ? std::string(f->as_string()) : std::string();
    };
    events.push_back({field("client"), field("event"), field("session"), field("message")});
  }
  return events;
}

// The fewest messages of `order` that, taken out, leave the rest of `seen` in the order sent:
// those outside a longest run of places that rises in the order sent.
std::vector<std::string> outOfOrder(const std::vector<std::string>& order, const std::vector<std::string>& seen) {
  std::map<std::string, size_t> place;
  for (size_t i = 0; i < seen.size(); ++i) place.try_emplace(seen[i], i);
  std::vector<size_t> places;         // of the messages of `order` that were seen, in the order sent
  std::vector<const std::string*> of;
  std::set<std::string> sent;         // a message sent again (after a reconnection) keeps its first place
  for (const auto& m : order)
    if (auto it = place.find(m); it != place.end() && sent.insert(m).second) {
      places.push_back(it->second);
      of.push_back(&m);
    }
  // Patience sorting: tails[k] ends the lowest rising run of length k + 1 found so far.
  std::vector<size_t> tails, before(places.size(), SIZE_MAX);
  for (size_t i = 0; i < places.size(); ++i) {
    auto at = std::lower_bound(tails.begin(), tails.end(), i, [&](size_t t, size_t) { return places[t] < places[i]; });
    if (at != tails.begin()) before[i] = *(at - 1);
    if (at == tails.end())
      tails.push_back(i);
    else
      *at = i;
  }
  std::vector<bool> inRun(places.size(), false);
  for (size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = before[i]) inRun[i] = true;
  std::vector<std::string> late;
  for (size_t i = 0; i < places.size(); ++i)
    if (!inRun[i]) late.push_back(*of[i]);
  return late;
}

void addOnce(std::vector<std::string>& list, const std::string& m) {
  if (std::find(list.begin(), list.end(), m) == list.end()) list.push_back(m);
}

// What each client did in one session.
struct SessionLogs {
  std::map<std::string, std::vector<std::string>> sentBy, deliveredTo;
  std::set<std::string> mustBeRecorded;  // acknowledged or delivered
};

}  // namespace

HistoryReport checkHistory(const std::vector<std::filesystem::path>& logs, const RecordedSessions& recorded) {
  std::map<std::string, SessionLogs> bySession;
  for (const auto& file : logs)
    for (auto& e : readLog(file)) {
      SessionLogs& s = bySession[e.session];
      if (e.event == "sent") s.sentBy[e.client].push_back(e.message);
      if (e.event == "delivered") s.deliveredTo[e.client].push_back(e.message);
      if (e.event == "acked" || e.event == "delivered") s.mustBeRecorded.insert(e.message);
    }

  HistoryReport report;
  static const std::vector<std::string> kNone;
  for (const auto& [session, logsOf] : bySession) {
    SessionFindings& f = report.sessions[session];
    // A session not recorded (recording off) is checked for what its clients were delivered only.
    auto it = recorded.find(session);
    const bool isRecorded = it != recorded.end();
    const std::vector<std::string>& stored = isRecorded ? it->second : kNone;
    std::map<std::string, int> times;
    for (const auto& m : stored) ++times[m];
    for (const auto& m : logsOf.mustBeRecorded)
      if (isRecorded && !times.contains(m)) f.lost.push_back(m);
    for (const auto& m : stored)
      if (times[m] > 1) addOnce(f.doubled, m);
    for (const auto& [client, got] : logsOf.deliveredTo) {
      std::map<std::string, int> gotTimes;
      for (const auto& m : got)
        if (++gotTimes[m] == 2) addOnce(f.doubled, m);
    }
    for (const auto& [sender, order] : logsOf.sentBy) {
      for (const auto& m : outOfOrder(order, stored)) addOnce(f.reordered, m);
      for (const auto& [client, got] : logsOf.deliveredTo)
        for (const auto& m : outOfOrder(order, got)) addOnce(f.reordered, m);
    }
  }
  return report;
}

bool HistoryReport::clean() const {
  return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.second.clean(); });
}

std::string HistoryReport::summary() const {
  auto part = [](const std::vector<std::string>& list, const char* what) {
    std::string out = std::to_string(list.size()) + " " + what;
    if (list.empty()) return out;
    out += " (";
    for (size_t i = 0; i < list.size() && i < 10; ++i) out += (i ? ", " : "") + list[i];
    return out + (list.size() > 10 ? ", ...)" : ")");
  };
  std::string out;
  for (const auto& [session, f] : sessions)
    out += "session " + session + ": " + part(f.lost, "lost") + ", " + part(f.doubled, "doubled") + ", " +
           part(f.reordered, "reordered") + "\n";
  return out;
}

bj::value sessionDocument(const std::filesystem::path& sessionFile) {
  // The first document, as the server reads it: an append in progress may have put bytes past
  // its end that are not yet joined to it.
  const std::string text = readFile(sessionFile);
  bj::parser parser;
  boost::system::error_code ec;
  parser.write_some(text, ec);
  if (ec) return nullptr;
  return parser.release();
}

std::vector<std::string> recordedContents(const std::filesystem::path& sessionFile) {
  std::vector<std::string> contents;
  bj::value doc = sessionDocument(sessionFile);
  if (!doc.is_object()) return contents;
  const auto* messages = doc.as_object().if_contains("messages");
  if (!messages || !messages->is_array()) return contents;
  for (const auto& m : messages->as_array())
    if (const auto* c = m.is_object() ? m.as_object().if_contains("content") : nullptr; c && c->is_string())
      contents.emplace_back(c->as_string());
  return contents;
}

}  // namespace halyx::testing
