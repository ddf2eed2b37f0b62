// Test support: what clients did, as they log it, checked against what was recorded. Each
// client appends to a log of its own what it sent, what the system acknowledged and what it was
// delivered; the checker reads the logs and each session's recorded messages and reports, per
// session, the messages lost (acknowledged or delivered, yet not recorded), doubled (recorded or
// delivered to one client more than once) and reordered (recorded, or delivered to one client,
// out of the order their sender sent them).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace halyx::testing {

// One client's log: a JSON object a line, {"client", "event": "sent" | "acked" | "delivered",
// "session", "message"}; a message is named by its content, unique within a test.
class ClientLog {
 public:
  ClientLog(const std::filesystem::path& file, std::string client);
  void sent(const std::string& session, const std::string& message) { write("sent", session, message); }
  void acked(const std::string& session, const std::string& message) { write("acked", session, message); }
  void delivered(const std::string& session, const std::string& message) { write("delivered", session, message); }

 private:
  void write(const char* event, const std::string& session, const std::string& message);
  std::mutex mu_;  // a client's sending and receiving sides may be threads of their own
  std::ofstream out_;
  std::string client_;
};

struct SessionFindings {
  std::vector<std::string> lost, doubled, reordered;
  bool clean() const { return lost.empty() && doubled.empty() && reordered.empty(); }
};

struct HistoryReport {
  std::map<std::string, SessionFindings> sessions;  // by session, every session a log names
  bool clean() const;
  // "session s1: 2 lost (m4, m9), 0 doubled, 1 reordered (m7)", a line a session.
  std::string summary() const;
};

// Messages recorded in each session, in the recording's order, by session; a session left out
// is checked for its deliveries only.
using RecordedSessions = std::map<std::string, std::vector<std::string>>;

HistoryReport checkHistory(const std::vector<std::filesystem::path>& logs, const RecordedSessions& recorded);

// The contents of a session file's messages, in order; empty when it does not read.
// A session file's document; null while it does not read.
boost::json::value sessionDocument(const std::filesystem::path& sessionFile);
std::vector<std::string> recordedContents(const std::filesystem::path& sessionFile);

}  // namespace halyx::testing
