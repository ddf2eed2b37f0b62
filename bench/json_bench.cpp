// Encoding a typical chat envelope: our writer against boost::json::serialize of the same tree.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "platform/json_writer.hpp"

namespace {

// Times two ways of turning one fixed message into JSON text. Both benchmarks take their input
// from sample() before the timed loop, so that parsing and tree building stay out of the figures.
// The keys set on the Boost object match those writeEnvelope spells out, in the same order, which
// keeps the outputs comparable; a change to one belongs in the other too.
struct Envelope {
  std::string id, channel, sessionID, from, fromUsername;
  int64_t unixMillis;
  std::string payloadType;
  boost::json::value data;
};

// Holds a non-ASCII dash and the characters <, > and &, but no quote, backslash or line break:
// sample() pastes it unescaped into JSON source.
const char* kContent =
    "Sure — here is a short summary of the design: the hub keeps one reader and one writer per "
    "connection, a broadcast encodes once, and <b>slow</b> consumers are closed & cleaned up.";

// The values fill Envelope by position, so reordering its fields means reordering these.
Envelope sample() {
  return {"0b9e4c5e-3f1a-4d2b-9c7e-5a6b7c8d9e0f",
          "#user_1024",
          "sess-7f3a9b2c",
          "agent_9f86d081884c7d65",
          "Assistant",
          1765700000123,
          "chat",
          boost::json::parse(std::string(R"({"content":")") + kContent + R"(","role":"assistant","status":"reply","index":17})")};
}

void writeEnvelope(halyx::json::Writer& w, const Envelope& e) {
  // The first endObject() closes the payload, the second the envelope.
  w.beginObject()
      .member("id", e.id)
      .member("channel", e.channel)
      .member("session_id", e.sessionID)
      .member("from", e.from)
      .member("from_username", e.fromUsername)
      .key("to")
      .null()
      .memberInt("unix_millis", e.unixMillis)
      .key("payload")
      .beginObject()
      .member("type", e.payloadType)
      .key("data")
      .value(e.data)
      .endObject()
      .endObject();
}

void BM_HalyxWriter(benchmark::State& state) {
  Envelope e = sample();
  size_t bytes = 0;
  for (auto _ : state) {
    halyx::json::Writer w;
    writeEnvelope(w, e);
    std::string out = w.take();
    bytes += out.size();
    // Keeps the compiler from dropping a string nobody reads.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HalyxWriter);

void BM_BoostSerialize(benchmark::State& state) {
  Envelope e = sample();
  boost::json::object o;
  o["id"] = e.id;
  o["channel"] = e.channel;
  o["session_id"] = e.sessionID;
  o["from"] = e.from;
  o["from_username"] = e.fromUsername;
  o["to"] = nullptr;
  o["unix_millis"] = e.unixMillis;
  o["payload"] = boost::json::object{{"type", e.payloadType}, {"data", e.data}};
  boost::json::value v = std::move(o);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BoostSerialize);

}  // namespace
