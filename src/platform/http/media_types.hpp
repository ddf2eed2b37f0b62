// Media types for files the server hands out: by file extension, or sniffed from the first bytes
// when the name tells nothing.
#pragma once

#include <string>
#include <string_view>

namespace halyx::http {

// The media type for a file extension (".pdf", with or without the dot, compared
// case-insensitively). The system table /etc/mime.types is consulted first (read once, on first
// use); extensions it lacks fall back to a built-in table of common document, image and web
// types. text/* types carry "; charset=utf-8". "" when the extension is unknown.
std::string mediaTypeByExtension(std::string_view ext);

// The content type of data judged from its first bytes (at most 512 are looked at), after the
// WHATWG MIME sniffing rules in reduced form: HTML and XML markup (after leading whitespace),
// PDF, PNG, GIF, JPEG, WebP, ZIP, byte-order marks; then "text/plain; charset=utf-8" when no
// binary control bytes appear, else "application/octet-stream".
std::string sniffContentType(std::string_view head);

}  // namespace halyx::http
