// Answering a request with a file from disk the way a static file server does: content type,
// Last-Modified and the conditional requests built on it, and byte ranges.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text_forms.hpp"
#include "platform/http/http_context.hpp"

namespace halyx::http {

// A date in any of the forms HTTP allows: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37 1994").
// Empty when the text is none of them.
std::optional<text::SysTime> parseHttpDate(std::string_view s);

// Fills `res` to answer `req` with the regular file at `path`, which the caller has chosen.
// - Content-Type from the extension, else sniffed from the first 512 bytes; a Content-Type the
//   caller already set is kept (except where the answer is not the file: 412, 416, multipart).
// - Last-Modified (whole seconds) and Accept-Ranges: bytes.
// - Preconditions in the order of RFC 9110 §13.2.2. No entity tags are sent, so If-Match holds
//   only for "*" and If-None-Match only fails for "*". Failing If-Match/If-Unmodified-Since
//   gives 412; GET/HEAD not modified since If-Modified-Since gives 304 without body or entity
//   headers.
// - Range on GET, subject to If-Range (a date equal to Last-Modified; an entity tag never
//   matches): the satisfiable ranges are sorted and overlapping or touching ones merged; one
//   left gives a 206 with Content-Range, several a 206 multipart/byteranges. None satisfiable
//   gives 416 with "bytes */size". A malformed Range, one with more than kMaxRanges ranges, or
//   one on an empty file is ignored and the whole file is sent.
// - HEAD gets the same headers and body as GET; the server drops the body.
// Returns an error, leaving `res` untouched, only when the file cannot be opened or read.
Status serveFile(const Request& req, Response& res, const std::string& path);
// The same for bytes held in memory, named `name` (for its extension) and last changed at
// `mtimeSeconds` since the epoch (0: not known).
Status serveBytes(const Request& req, Response& res, const std::string& name, std::string_view bytes,
                  int64_t mtimeSeconds);

// The most ranges one Range header may ask for before it is ignored.
inline constexpr size_t kMaxRanges = 100;

}  // namespace halyx::http
