#include "platform/http/form_reader.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/path_clean.hpp"
#include "platform/http/body_spool.hpp"

namespace halyx::http {
namespace {

constexpr auto npos = std::string_view::npos;

using ascii::isBlank;
using ascii::lowered;

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The characters that end a token in MIME header values (RFC 2045).
bool isSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != npos; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isSpecial(c);
}

std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Reads the "; name=value" list that follows a media type or a disposition type. Whitespace around
// the separators and empty entries (";;", a trailing ';') are tolerated; a name given twice is not,
// since which one wins would be a guess (and a way to slip a second field name past a proxy).
bool parseParams(std::string_view s, std::map<std::string, std::string>* params) {
  for (;;) {
    s = trimLeft(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s = trimLeft(s.substr(1));
    if (s.empty() || s.front() == ';') continue;
    std::string name = lowered(takeToken(s));
    if (name.empty()) return false;
    s = trimLeft(s);
    if (s.empty() || s.front() != '=') return false;
    s = trimLeft(s.substr(1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // Only a special character is taken as escaped: filename="C:\dir\a.txt" keeps its backslashes.
        if (c == '\\' && !s.empty() && isSpecial(s.front())) {
          c = s.front();
          s.remove_prefix(1);
        }
        value += c;
      }
      if (!closed) return false;
    } else {
      value = takeToken(s);
      if (value.empty()) return false;
    }
    if (!params->emplace(std::move(name), std::move(value)).second) return false;
  }
}

// "form-data; name=..." -> type "form-data" and its parameters.
std::optional<MediaType> parseDisposition(std::string_view s) {
  s = trimLeft(s);
  std::string_view type = takeToken(s);
  if (type.empty()) return std::nullopt;
  MediaType d{lowered(type), {}};
  if (!parseParams(s, &d.params)) return std::nullopt;
  return d;
}

std::unexpected<Error> truncated() { return fail("multipart: NextPart: EOF"); }

// A body the multipart reader walks: its size, bounded views and forward searches. A view
// stays valid until the next call on the same source.
class MemorySource {
 public:
  explicit MemorySource(std::string_view body) : body_(body) {}
  size_t size() const { return body_.size(); }
  std::string_view view(size_t pos, size_t n) { return pos >= body_.size() ? std::string_view() : body_.substr(pos, n); }
  size_t find(std::string_view needle, size_t from) { return body_.find(needle, from); }
  std::string copy(size_t pos, size_t n) { return std::string(view(pos, n)); }
  FormFile file(std::string filename, std::string contentType, size_t pos, size_t n) {
    return FormFile{std::move(filename), std::move(contentType), view(pos, n), nullptr, pos, n};
  }
  std::optional<Error> failure() const { return std::nullopt; }

 private:
  std::string_view body_;
};

// A body in a temporary file, read through one window at a time. A failed read ends the views
// (the parse then stops) and is reported by failure().
class SpoolSource {
 public:
  static constexpr size_t kWindowBytes = 256 << 10;
  explicit SpoolSource(const BodySpool& spool) : spool_(spool) {}
  size_t size() const { return static_cast<size_t>(spool_.size()); }
  std::string_view view(size_t pos, size_t n) {
    if (pos >= size()) return {};
    n = std::min(n, size() - pos);
    if (pos < start_ || pos + n > start_ + window_.size()) {
      auto bytes = spool_.read(pos, std::max(n, kWindowBytes));
      if (!bytes) {
        if (!error_) error_ = bytes.error();
        window_.clear();
        return {};
      }
      window_ = std::move(*bytes);
      start_ = pos;
    }
    return std::string_view(window_).substr(pos - start_, n);
  }
  size_t find(std::string_view needle, size_t from) {
    while (from < size()) {
      std::string_view w = view(from, kWindowBytes);
      if (w.size() < needle.size() && from + w.size() == size()) return npos;
      if (w.empty()) return npos;
      if (auto at = w.find(needle); at != npos) return from + at;
      if (from + w.size() >= size()) return npos;
      from += w.size() - needle.size() + 1;  // a match may straddle two windows
    }
    return npos;
  }
  std::string copy(size_t pos, size_t n) {
    if (pos >= size()) return {};
    auto bytes = spool_.read(pos, n);
    if (!bytes && !error_) error_ = bytes.error();
    return bytes ? std::move(*bytes) : std::string();
  }
  FormFile file(std::string filename, std::string contentType, size_t pos, size_t n) {
    return FormFile{std::move(filename), std::move(contentType), {}, &spool_, pos, n};
  }
  std::optional<Error> failure() const { return error_; }

 private:
  const BodySpool& spool_;
  size_t start_ = 0;
  std::string window_;
  std::optional<Error> error_;
};

// What follows a "--boundary" match decides whether it is a delimiter line at all.
enum class Delim { None, Next, Last, Truncated };
struct DelimLine {
  Delim kind = Delim::None;
  size_t end = 0;  // Next: where the following part's headers start
};

template <class Src>
DelimLine readDelimiterTail(Src& body, size_t i) {
  if (body.view(i, 2) == "--") return {Delim::Last, i + 2};
  for (;;) {  // transport padding
    std::string_view v = body.view(i, 4096);
    if (v.empty()) return {Delim::Truncated, i};
    size_t k = 0;
    while (k < v.size() && isBlank(v[k])) ++k;
    i += k;
    if (k < v.size()) break;
  }
  char c = body.view(i, 1).front();
  if (c == '\n') return {Delim::Next, i + 1};
  if (c == '\r') {
    if (i + 1 == body.size()) return {Delim::Truncated, i};
    if (body.view(i + 1, 1) == "\n") return {Delim::Next, i + 2};
  }
  return {Delim::None, 0};  // e.g. "--boundaryX": data that merely starts like a delimiter
}

struct FoundDelim {
  size_t lineBreak;  // index of the '\n' before "--boundary"
  DelimLine line;
};

// The first delimiter whose "\n--boundary" starts at or after `from`. `needle` is "\n--boundary";
// its length is bounded, so each find is linear and the scan only moves forward.
template <class Src>
std::optional<FoundDelim> findDelimiter(Src& body, size_t from, std::string_view needle) {
  for (size_t pos = from; (pos = body.find(needle, pos)) != npos; ++pos) {
    DelimLine line = readDelimiterTail(body, pos + needle.size());
    if (line.kind != Delim::None) return FoundDelim{pos, line};
  }
  return std::nullopt;
}

struct PartHeaders {
  std::optional<std::string> disposition;
  std::optional<std::string> contentType;
  size_t dataStart = 0;
};

// Reads one part's header lines up to the blank line. Only the first Content-Disposition and
// Content-Type are kept; folded continuation lines are joined with a space.
template <class Src>
Result<PartHeaders> readPartHeaders(Src& body, size_t start) {
  PartHeaders h;
  const size_t limit = std::min(body.size(), start + kMaxPartHeaderBytes);
  // Offsets below are relative to `start`.
  const std::string_view window = body.view(start, limit - start);
  std::string* continued = nullptr;  // the kept value a folded line extends
  bool sawField = false;
  for (size_t pos = 0;;) {
    size_t nl = window.find('\n', pos);
    if (nl == npos) return limit == body.size() ? truncated() : fail("multipart: part header too large");
    std::string_view line = window.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) {
      h.dataStart = start + pos;
      return h;
    }
    if (isBlank(line.front())) {
      if (!sawField) return fail("multipart: malformed part header");
      if (continued) {
        *continued += ' ';
        *continued += ascii::trimBlanks(line);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == npos || colon == 0) return fail("multipart: malformed part header");
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
      return fail("multipart: malformed part header");
    }
    sawField = true;
    continued = nullptr;
    std::optional<std::string>* slot = ascii::equalsIgnoringCase(name, "content-disposition") ? &h.disposition
                                       : ascii::equalsIgnoringCase(name, "content-type")      ? &h.contentType
                                                                                 : nullptr;
    if (slot && !*slot) {
      slot->emplace(ascii::trimBlanks(line.substr(colon + 1)));
      continued = &**slot;
    }
  }
}

std::string lastPathElement(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return std::string(slash == npos ? name : name.substr(slash + 1));
}

bool decodeFormComponent(std::string_view in, std::string* out) {
  std::string plus(in);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return percentDecode(plus, out);
}

template <class Src>
Result<MultipartForm> parseMultipartFrom(Src& body, std::string_view boundary) {
  if (boundary.empty()) return fail("multipart: boundary is empty");
  if (boundary.size() > kMaxBoundaryBytes) return fail("multipart: boundary is too long");
  const std::string needle = "\n--" + std::string(boundary);
  const std::string_view dashBoundary = std::string_view(needle).substr(1);

  // The first delimiter may open the body without a line break before it.
  DelimLine delim;
  if (body.view(0, dashBoundary.size()) == dashBoundary) delim = readDelimiterTail(body, dashBoundary.size());
  if (delim.kind == Delim::None) {
    auto found = findDelimiter(body, 0, needle);
    if (!found) return truncated();
    delim = found->line;
  }

  MultipartForm form;
  for (size_t parts = 0;;) {
    if (delim.kind == Delim::Last) return form;
    if (delim.kind != Delim::Next) return truncated();
    if (++parts > kMaxParts) return fail("multipart: too many parts");

    auto headers = readPartHeaders(body, delim.end);
    if (!headers) return std::unexpected(headers.error());
    const size_t dataStart = headers->dataStart;
    // Searching from the blank line's own '\n' lets an empty part be followed directly by the next
    // delimiter, as some clients write it.
    auto found = findDelimiter(body, dataStart - 1, needle);
    if (!found) return truncated();
    size_t dataEnd = std::max(found->lineBreak, dataStart);
    if (dataEnd > dataStart && body.view(dataEnd - 1, 1) == "\r") --dataEnd;
    delim = found->line;

    if (!headers->disposition) continue;
    auto disposition = parseDisposition(*headers->disposition);
    if (!disposition || disposition->type != "form-data") continue;
    auto name = disposition->params.find("name");
    if (name == disposition->params.end() || name->second.empty()) continue;
    // A file input left empty sends filename="": that part is a plain value, not a file.
    if (auto filename = disposition->params.find("filename");
        filename != disposition->params.end() && !filename->second.empty()) {
      form.files[name->second].push_back(body.file(lastPathElement(filename->second),
                                                   headers->contentType.value_or(""), dataStart, dataEnd - dataStart));
    } else {
      form.values[name->second].push_back(body.copy(dataStart, dataEnd - dataStart));
    }
  }
}

}  // namespace

Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary) {
  MemorySource source(body);
  return parseMultipartFrom(source, boundary);
}

Result<MultipartForm> parseMultipart(const BodySpool& body, std::string_view boundary) {
  SpoolSource source(body);
  auto form = parseMultipartFrom(source, boundary);
  if (auto failed = source.failure()) return fail(Error::wrap("multipart", *failed));
  return form;
}


std::optional<MediaType> parseMediaType(std::string_view contentType) {
  std::string_view s = trimLeft(contentType);
  std::string_view type = takeToken(s);
  if (type.empty() || !s.starts_with('/')) return std::nullopt;
  s.remove_prefix(1);
  std::string_view subtype = takeToken(s);
  if (subtype.empty()) return std::nullopt;
  MediaType mt;
  mt.type = lowered(type) + "/" + lowered(subtype);
  if (!parseParams(s, &mt.params)) return std::nullopt;
  return mt;
}

namespace {

// Walks the key=value pairs of a urlencoded text, decoded; `visit` returns false to stop. A pair
// with a malformed escape ends the walk with false, or is skipped when `lenient`.
template <class Visit>
bool forEachPair(std::string_view text, bool lenient, Visit visit) {
  std::string key, value;
  for (size_t start = 0; start <= text.size();) {
    size_t amp = text.find('&', start);
    if (amp == npos) amp = text.size();
    std::string_view pair = text.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawValue = eq == npos ? std::string_view() : pair.substr(eq + 1);
    if (!decodeFormComponent(pair.substr(0, eq), &key) || !decodeFormComponent(rawValue, &value)) {
      if (lenient) continue;
      return false;
    }
    if (!visit(key, value)) break;
  }
  return true;
}

std::string_view queryOf(std::string_view target) {
  auto q = target.find('?');
  return q == npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

Result<FormValues> parseURLEncoded(std::string_view text) {
  FormValues out;
  if (!forEachPair(text, false, [&](const std::string& key, const std::string& value) {
        out[key].push_back(value);
        return true;
      }))
    return fail("urlencoded: malformed escape");
  return out;
}

FormValues parseQuery(std::string_view target) {
  FormValues query;
  forEachPair(queryOf(target), true, [&](const std::string& key, const std::string& value) {
    query[key].push_back(value);
    return true;
  });
  return query;
}

std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  std::optional<std::string> found;
  forEachPair(queryOf(target), true, [&](const std::string& key, const std::string& value) {
    if (key == name) found = value;
    return !found;
  });
  return found;
}

}  // namespace halyx::http
