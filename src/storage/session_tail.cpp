#include "storage/session_tail.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/json.hpp>

#include "platform/json_writer.hpp"

namespace halyx::storage {

namespace {

constexpr std::string_view kListClose = "\n  ]";
constexpr std::string_view kListOpen = "\"messages\": [";
// The first line of a message of the list; the first member of a message is its content.
constexpr std::string_view kMessageStart = "\n    {\n      \"content\"";

size_t firstOf(std::string_view text, std::string_view a, std::string_view b) {
  return std::min(text.find(a), text.find(b));
}

}  // namespace

std::optional<MessagesEnd> findMessagesEnd(std::string_view text, int64_t fileSize) {
  const int64_t base = fileSize - static_cast<int64_t>(text.size());
  if (base < 0 || !text.ends_with("\n}")) return std::nullopt;
  // The members after the list, when there are any, begin on lines of their own.
  size_t listEnd = text.size() - 2;
  if (size_t k = firstOf(text, "\n  \"compression_info\": ", "\n  \"compression_boundaries\": ");
      k != std::string_view::npos) {
    if (k == 0 || text[k - 1] != ',') return std::nullopt;
    listEnd = k - 1;
  }
  std::string_view before = text.substr(0, listEnd);
  MessagesEnd e;
  e.after = std::string(text.substr(listEnd));
  if (before.ends_with(kListClose)) {
    size_t last = before.size() - kListClose.size();
    // A message must begin in the bytes: with too few of them, the members after the list may
    // have begun before them, and this be the end of another list.
    if (last == 0 || before[last - 1] != '}' || before.rfind(kMessageStart) == std::string_view::npos)
      return std::nullopt;
    e.offset = base + static_cast<int64_t>(last);
    e.empty = false;
    return e;
  }
  if (before.ends_with(std::string(kListOpen) + "]")) {
    e.offset = base + static_cast<int64_t>(before.size() - 1);
    return e;
  }
  return std::nullopt;
}

std::string appendedBytes(const MessagesEnd& end, const std::vector<const llm::Message*>& messages,
                          int64_t* newOffset) {
  // The messages as they are written inside a document's list, taken from a document of them alone.
  json::Writer w(json::Layout::Indent2, 64 + 400 * messages.size());
  w.beginObject().key("messages").beginArray();
  for (const auto* m : messages) llm::writeMessage(w, *m);
  w.endArray().endObject();
  std::string doc = w.take();
  const size_t open = doc.find('[') + 1;
  const size_t close = doc.size() - (kListClose.size() + 2);  // the list's close, then "\n}"
  std::string out;
  out.reserve(close - open + 1 + kListClose.size() + end.after.size());
  if (!end.empty) out += ',';
  out.append(doc, open, close - open);
  *newOffset = end.offset + static_cast<int64_t>(out.size());
  out += kListClose;
  out += end.after;
  return out;
}

Result<std::vector<llm::Message>> lastMessages(int fd, const MessagesEnd& end, size_t count, size_t maxBytes) {
  std::vector<llm::Message> out;
  if (end.empty || count == 0) return out;
  std::string text;  // the file's bytes before end.offset, read backwards
  int64_t from = end.offset;
  size_t chunk = 64 << 10;
  std::vector<size_t> starts;
  while (from > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(from, static_cast<int64_t>(chunk)));
    std::string part(n, '\0');
    ssize_t got;
    do got = ::pread(fd, part.data(), n, from - static_cast<int64_t>(n));
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(n)) return fail(Error::fromErrno("read", "session file", got < 0 ? errno : EIO));
    from -= static_cast<int64_t>(n);
    text.insert(0, part);
    starts.clear();
    for (size_t at = text.find(kMessageStart); at != std::string::npos; at = text.find(kMessageStart, at + 1))
      starts.push_back(at);
    if (starts.size() > count || text.find(kListOpen) != std::string::npos || text.size() >= maxBytes) break;
    chunk *= 2;
  }
  if (starts.empty()) return out;
  // A start whose bytes were read whole: the first one found may belong to a message cut short
  // only when reading stopped at the bound, and then it still begins a whole message.
  size_t first = starts.size() > count ? starts[starts.size() - count] : starts.front();
  std::string list = "[" + text.substr(first) + "]";
  boost::system::error_code ec;
  auto v = boost::json::parse(list, ec);
  if (ec || !v.is_array()) return fail("cannot read the last messages of a session file");
  for (const auto& item : v.get_array()) {
    auto m = llm::readMessage(item);
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace halyx::storage
