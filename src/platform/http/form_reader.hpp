// Readers for HTML form submissions: multipart/form-data bodies (file uploads) and
// application/x-www-form-urlencoded text (plain forms and URL queries). They are pure functions over
// bytes the caller already holds, so any input can be thrown at them; the work done is linear in the
// input and bounded by the limits below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halyx::http {

using FormValues = std::map<std::string, std::vector<std::string>>;  // field name -> values in order

class BodySpool;

struct FormFile {
  std::string filename;     // the client's name, reduced to its last path element ('/' or '\\' separated)
  std::string contentType;  // the part's Content-Type, "" when absent
  std::string_view data;    // the part's bytes, a view into the body given to parseMultipart
  // For a body kept in a file: that file, holding the part's bytes at [offset, offset + size)
  // (`data` is then empty).
  const BodySpool* spool = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;  // the part's length in bytes, wherever they are
};

struct MultipartForm {
  FormValues values;                                   // parts without a filename, or with an empty one
  std::map<std::string, std::vector<FormFile>> files;  // parts with a filename
};

// The media type of a Content-Type header, lower-cased and trimmed ("multipart/form-data"), and its
// parameters (names lower-cased, quoted values unquoted). nullopt when malformed, including a
// parameter given twice. Inside quotes a backslash escapes only a special character ('"', '\\', ';',
// ...); any other backslash is kept, because old browsers send Windows paths unescaped.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> parseMediaType(std::string_view contentType);

inline constexpr std::size_t kMaxBoundaryBytes = 70;      // RFC 2046's limit
inline constexpr std::size_t kMaxPartHeaderBytes = 10000;  // one part's header block, line ends included
inline constexpr std::size_t kMaxParts = 1000;

// Parses a whole multipart/form-data body with the given boundary. Line ends may be CRLF or bare LF;
// preamble and epilogue are ignored. Parts that are not "form-data" with a non-empty name (missing or
// unreadable Content-Disposition) are skipped, not refused: they carry nothing a handler could look up.
// Errors ("multipart: ..."): boundary is empty, boundary is too long, NextPart: EOF (the body ends
// before the closing delimiter), part header too large, malformed part header, too many parts.
Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary);
// The same for a body kept in a file, read in small windows; files name their place in it.
Result<MultipartForm> parseMultipart(const BodySpool& body, std::string_view boundary);

// Parses an application/x-www-form-urlencoded text (also a URL's query): pairs split on '&', key and
// value '+'->space then percent-decoded; a pair without '=' has the value "". Empty pairs are skipped.
// A malformed escape is the error "urlencoded: malformed escape".
Result<FormValues> parseURLEncoded(std::string_view text);
// The query of a request target ("/p?a=1&b=2"), read leniently: a pair with a malformed escape is
// left out.
FormValues parseQuery(std::string_view target);
// The first value of one query parameter, read the same way; nullopt when absent.
std::optional<std::string> queryValue(std::string_view target, std::string_view name);

}  // namespace halyx::http
