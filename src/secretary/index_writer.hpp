// The message index rows of every recording thread, written in as few transactions as they
// allow (group commit): a thread hands over its batch's rows and waits; whichever thread finds
// no transaction running writes everything handed over so far in one, then wakes the others.
// With one writer at a time the same pooled connection, and its page cache, is used again and
// again instead of one going cold per thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "protocol/envelope.hpp"

namespace halyx::storage {
class MessageStore;
class SessionStore;
}  // namespace halyx::storage

namespace halyx::secretary {

struct IndexRow {
  const protocol::EnvelopeMessage* envelope;
  const std::string* preview;
  bool countsInSession;  // an ordinary message: its session's activity and count go up
  Status result;         // set by write
};

class IndexWriter {
 public:
  IndexWriter(storage::MessageStore& messages, storage::SessionStore* sessions)
      : messages_(messages), sessions_(sessions) {}

  // Writes the rows, each in a savepoint of its own so that one refused row (an id used twice,
  // say) loses no other, and returns once they are committed or have failed.
  void write(std::vector<IndexRow>& rows);

 private:
  struct Request {
    std::vector<IndexRow>* rows;
    bool done = false;
  };
  void commit(const std::vector<Request*>& requests);
  static void countCommit(const std::vector<Request*>& requests, std::chrono::duration<double> took);

  storage::MessageStore& messages_;
  storage::SessionStore* sessions_;
  std::mutex m_;
  std::condition_variable done_;
  std::vector<Request*> waiting_;
  bool writing_ = false;
};

}  // namespace halyx::secretary
