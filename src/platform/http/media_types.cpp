#include "platform/http/media_types.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "core/ascii.hpp"

namespace halyx::http {

namespace {

using ascii::lowered;

using TypeTable = std::unordered_map<std::string, std::string>;

// Extensions (without the dot, lower case) to types, for when the system table is missing or
// lacks an entry. Charsets are added on lookup.
const TypeTable& builtinTypes() {
  static const TypeTable table = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"avif", "image/avif"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"xml", "text/xml"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  return table;
}

// The system's table in mime.types form: a type, then the extensions that map to it, one type a
// line, '#' starting a comment. When an extension is listed twice the first line wins.
TypeTable readSystemTypes(const char* path) {
  TypeTable table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> ext) table.emplace(lowered(ext), type);
  }
  return table;
}

const TypeTable& systemTypes() {
  static const TypeTable table = readSystemTypes("/etc/mime.types");
  return table;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii::equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// Whitespace as the sniffing rules skip it before markup.
bool isSniffSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bytes that never occur in text: C0 controls other than TAB, LF, FF, CR and ESC.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string mediaTypeByExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty()) return "";
  std::string key = lowered(ext);
  std::string type;
  if (auto it = systemTypes().find(key); it != systemTypes().end())
    type = it->second;
  else if (auto b = builtinTypes().find(key); b != builtinTypes().end())
    type = b->second;
  else
    return "";
  if (startsWith(type, "text/") && lowered(type).find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

std::string sniffContentType(std::string_view head) {
  head = head.substr(0, 512);

  size_t start = 0;
  while (start < head.size() && isSniffSpace(static_cast<unsigned char>(head[start]))) ++start;
  std::string_view markup = head.substr(start);
  // Tags that mark a document as HTML when followed by a space or '>'.
  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (markup.size() > tag.size() && startsWithNoCase(markup, tag) &&
        (markup[tag.size()] == ' ' || markup[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (startsWith(markup, "<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view bytes;
    const char* type;
  };
  using namespace std::string_view_literals;
  static constexpr Signature kSignatures[] = {
      {"%PDF-"sv, "application/pdf"},
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& sig : kSignatures)
    if (startsWith(head, sig.bytes)) return sig.type;
  // RIFF container: four size bytes, then the form type.
  if (head.size() >= 14 && startsWith(head, "RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";

  for (char c : head)
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace halyx::http
