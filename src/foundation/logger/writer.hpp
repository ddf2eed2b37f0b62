// The one log writer thread: callers format records in memory and hand them over; the thread
// writes them in order and in batches to the current sink.
#pragma once

#include <memory>
#include <optional>

#include "core/error.hpp"
#include "foundation/logger/sink.hpp"

namespace halyx::logger {

// Queues a record for the writer thread; returns an emptied buffer of a written record, for the
// caller's next one (or an empty string).
std::string submitRecord(PendingRecord record);
// True when the current sink routes records by their "basename" attribute.
bool sinkUsesBasename();
// Replaces the current sink; null writes records straight to standard error. The old sink is closed.
void installSink(std::shared_ptr<Handler> sink);
std::shared_ptr<Handler> currentSink();

// The error reporter of the rotating sink: "ERROR: vesk: ..." on standard error; a permission
// error moves logging to a rotating sink under TMPDIR. Returns false for an absent error.
bool reportLogError(const std::optional<Error>& err);

int defaultTraceLevel();
void setDefaultTraceLevel(int level);

}  // namespace halyx::logger
