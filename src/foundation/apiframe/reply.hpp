// What an action answers: a JSON envelope ({"code", "data", "mesg"} with HTTP status 200, the
// outcome in "code") or a raw reply (the code is the HTTP status, the message travels in the
// X-Zunt-Mesg header, the data is the body).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/format.hpp"
#include "foundation/apiframe/language.hpp"
#include "platform/json_writer.hpp"

namespace halyx::http {
class HttpContext;
}

namespace halyx::apiframe {

class Reply {
 public:
  // Data written by the caller into the envelope's writer, for records with their own key order.
  using JSONWriter = std::function<void(json::Writer&)>;
  // No data; a generic JSON value (objects written with sorted keys); a record writer; bytes.
  using Data = std::variant<std::monostate, boost::json::value, JSONWriter, std::string>;

  explicit Reply(int code, bool raw = false) : Code(code), Raw(raw) {}

  // A JSON value for an envelope. A raw reply takes only bytes: a JSON value there is refused by
  // raising a failure (answered by the handler's panic handler).
  Reply& WithData(boost::json::value v);
  Reply& WithData(JSONWriter writer);
  // Bytes: the body of a raw reply, or a string in an envelope.
  Reply& WithData(std::string bytes);
  Reply& WithData(const char* text) { return WithData(std::string(text)); }
  // The message: a format text, translated when the catalogue knows it, and its arguments.
  template <class... A>
  Reply& WithHelp(std::string_view format, const A&... args) {
    mesg_ = std::string(format);
    marg_ = {toFormatArg(args)...};
    return *this;
  }
  Reply& WithMimeType(std::string mime) {
    mime_ = std::move(mime);
    return *this;
  }

  // The message in the language (empty when none was given).
  std::string message(Language lang) const;
  const Data& data() const { return data_; }

  // Writes the reply into the response.
  void Emit(http::HttpContext& ctx, Language lang) const;

  int Code;
  bool Raw;

 private:
  void emitEnvelope(http::HttpContext& ctx, Language lang) const;
  void emitRaw(http::HttpContext& ctx, Language lang) const;

  Data data_;
  std::string mesg_;
  std::vector<FormatArg> marg_;
  std::string mime_;
};

// An envelope reply with the code.
inline Reply MakeReply(int code) { return Reply(code); }
// A raw reply with the code as HTTP status.
inline Reply RawReply(int code) { return Reply(code, true); }

// The X-Zunt-Mesg header's text: the message itself when it is printable ASCII, else its
// standard Base64 encoding.
std::string headerMessage(std::string_view message);

}  // namespace halyx::apiframe
