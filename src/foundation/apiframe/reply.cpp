/*
 * Builds a reply's data and message and writes them into the HTTP response in one of two forms.
 * Emit picks the form from Raw, and both forms get their message text through message(), which
 * translates before it formats. An envelope puts everything into a JSON body, while a raw reply
 * spreads it over status, headers and body.
 */
#include "foundation/apiframe/reply.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include "foundation/checks/checks.hpp"
#include "platform/http/http_context.hpp"

namespace halyx::apiframe {

Reply& Reply::WithData(boost::json::value v) {
  // Raising comes before the assignment, so a refused call leaves the earlier data in place.
  if (Raw) checks::raise(Error("raw reply data must be text or bytes"));
  data_ = std::move(v);
  return *this;
}

Reply& Reply::WithData(JSONWriter writer) {
  if (Raw) checks::raise(Error("raw reply data must be text or bytes"));
  data_ = std::move(writer);
  return *this;
}

// Bytes fit both forms, so this overload needs no check of Raw.
Reply& Reply::WithData(std::string bytes) {
  data_ = std::move(bytes);
  return *this;
}

std::string Reply::message(Language lang) const {
  if (mesg_.empty()) return {};
  std::string_view format = translate(mesg_, lang);
  // A message without arguments is a plain text (an error's own text may hold a "%").
  if (marg_.empty()) return std::string(format);
  // The arguments go into the translated format, so a translation may place them by number, as
  // "%[1]s" does.
  return formatArgs(format, marg_, nullptr);
}

// Line feeds and the bytes of non-ASCII characters lie outside 32 to 126, so a Chinese or
// multi-line message travels as Base64 and cannot break the header line.
std::string headerMessage(std::string_view message) {
  bool printable = true;
  for (char c : message)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) printable = false;
  if (printable) return std::string(message);
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(message.size()), '\0');
  out.resize(b64::encode(out.data(), message.data(), message.size()));
  return out;
}

void Reply::Emit(http::HttpContext& ctx, Language lang) const {
  if (Raw)
    emitRaw(ctx, lang);
  else
    emitEnvelope(ctx, lang);
}

void Reply::emitEnvelope(http::HttpContext& ctx, Language lang) const {
  json::Writer w(json::Layout::Indent4Line);
  w.beginObject().memberInt("code", Code);
  // Without data the "data" key is left out altogether, not written as null.
  if (!std::holds_alternative<std::monostate>(data_)) {
    w.key("data");
    // A record writer is called right after the key, so it has to write the value that belongs to
    // it.
    if (auto* v = std::get_if<boost::json::value>(&data_)) w.value(*v);
    else if (auto* f = std::get_if<JSONWriter>(&data_)) (*f)(w);
    else w.string(std::get<std::string>(data_));
  }
  if (std::string m = message(lang); !m.empty()) w.member("mesg", m);
  w.endObject();
  // The outcome stands in "code" alone: an envelope with code 500 still goes out with status 200.
  ctx.response.result(http::bhttp::status::ok);
  ctx.response.set(http::bhttp::field::content_type, "application/json");
  ctx.response.set("X-Content-Type-Options", "nosniff");
  ctx.response.body() = w.take();
}

void Reply::emitRaw(http::HttpContext& ctx, Language lang) const {
  std::string mime = !mime_.empty() ? mime_ : Code < 400 ? "application/octet-stream" : "text/plain; charset=utf-8";
  ctx.response.set(http::bhttp::field::content_type, mime);
  std::string header = headerMessage(message(lang));
  if (!header.empty()) ctx.response.set("X-Zunt-Mesg", header);
  ctx.response.set("X-Content-Type-Options", "nosniff");
  ctx.response.result(static_cast<unsigned>(Code));
  // Bytes given by the caller win, even for an error. An error without bytes repeats the header
  // text as its body, and a success without bytes clears whatever body was set before.
  if (auto* bytes = std::get_if<std::string>(&data_))
    ctx.response.body() = *bytes;
  else if (Code >= 400)
    ctx.response.body() = header;
  else
    ctx.response.body().clear();
}

}  // namespace halyx::apiframe
