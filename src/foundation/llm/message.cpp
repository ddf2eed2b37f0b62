/*
 * Converts messages between their C++ form and chat-completion JSON. Writing drops empty parts and
 * picks the shortest content form. Reading goes from readMessage down through content parts and
 * tool calls, and the first bad member ends it with an error. Absent or null members keep their
 * defaults, but a role and a part type must hold a known name. A message is built in a local value
 * while it is read, so a failure hands out nothing half filled.
 */
#include "foundation/llm/message.hpp"

#include <boost/json.hpp>
#include <cmath>

namespace halyx::llm {
namespace {

namespace bj = boost::json;

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// A number under "id" gives "cannot read id: expected a string, got number".
Error typeError(std::string_view key, std::string_view want, const bj::value& got) {
  return Error("cannot read " + std::string(key) + ": expected " + std::string(want) + ", got " + kindName(got));
}

// Reads an optional string member; null counts as absent.
Status readString(const bj::object& o, std::string_view key, std::string* out) {
  auto it = o.find(key);
  // *out is left as it was, so the struct's default stands.
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return fail(typeError(key, "a string", it->value()));
  *out = std::string(it->value().get_string());
  return {};
}

Status readInt(const bj::object& o, std::string_view key, int64_t* out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  const bj::value& v = it->value();
  // 1e3 is parsed as a double and accepted as 1000, while 1.5 is refused. The bound 9.2e18 lies
  // just below the int64_t maximum of about 9.22e18, so the cast cannot overflow.
  if (v.is_int64()) {
    *out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get_uint64());
  } else if (v.is_double() && std::trunc(v.get_double()) == v.get_double() && std::fabs(v.get_double()) < 9.2e18) {
    *out = static_cast<int64_t>(v.get_double());
  } else {
    return fail(typeError(key, "an integer", v));
  }
  return {};
}

Result<ToolCall> readToolCall(const bj::value& v) {
  if (!v.is_object()) return fail(typeError("tool_calls", "an object", v));
  const auto& o = v.get_object();
  ToolCall c;
  if (auto st = readString(o, "id", &c.id); !st) return fail(st.error());
  if (auto st = readString(o, "type", &c.type); !st) return fail(st.error());
  // A call without a function is accepted with an empty name and empty arguments. The arguments
  // stay a string; their JSON is not parsed here.
  if (auto it = o.find("function"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return fail(typeError("function", "an object", it->value()));
    const auto& f = it->value().get_object();
    if (auto st = readString(f, "name", &c.function.name); !st) return fail(st.error());
    if (auto st = readString(f, "arguments", &c.function.arguments); !st) return fail(st.error());
  }
  return c;
}

// Content is an array of parts, or else a string that becomes one text part.
Status readContent(const bj::value& v, std::vector<ContentPart>* out) {
  if (v.is_null()) return {};
  if (v.is_array()) {
    // The parts are gathered apart so that *out is not left half filled. After a bad part the
    // array falls through to the string test, and the error reads "expected a string, got array".
    std::vector<ContentPart> parts;
    bool ok = true;
    for (const auto& p : v.get_array()) {
      auto part = readContentPart(p);
      if (!part) {
        ok = false;
        break;
      }
      parts.push_back(std::move(*part));
    }
    if (ok) {
      *out = std::move(parts);
      return {};
    }
  }
  if (!v.is_string()) return fail(typeError("content", "a string", v));
  out->push_back(ContentPart::textPart(std::string(v.get_string())));
  return {};
}

// Text and image parts with nothing in them are left out of written messages; a part of another
// type is kept.
bool keepPart(const ContentPart& p) {
  if (p.type == "text") return !p.text.empty();
  if (p.type == "image_url") return !p.image.url.empty();
  return true;
}

}  // namespace

Message Message::text(std::string role, std::string body, int64_t unixSecs) {
  Message m;
  m.role = std::move(role);
  m.content.push_back(ContentPart::textPart(std::move(body)));
  m.unixSecs = unixSecs;
  return m;
}

std::string Message::textContent() const {
  std::string s;
  for (const auto& p : content)
    if (p.type == "text") s += p.text;
  return s;
}

void writeMessage(json::Writer& w, const Message& m) {
  // Pointers into m.content, valid while m is; filtering first lets the branches below choose by
  // what is really written.
  std::vector<const ContentPart*> parts;
  for (const auto& p : m.content)
    if (keepPart(p)) parts.push_back(&p);

  w.beginObject().key("content");
  // The content key is written in each case: no parts give "", a single text gives a plain string,
  // and a single image or several parts give an array.
  if (parts.empty()) {
    w.string("");
  } else if (parts.size() == 1 && parts[0]->type == "text") {
    w.string(parts[0]->text);
  } else {
    w.beginArray();
    for (const auto* p : parts) {
      w.beginObject().member("type", p->type);
      if (!p->text.empty()) w.member("text", p->text);
      if (!p->image.url.empty()) w.key("image_url").beginObject().member("url", p->image.url).endObject();
      w.endObject();
    }
    w.endArray();
  }
  // The outer keys follow byte order, so tool_call_id comes before tool_calls ('_' sorts before
  // 's'). Empty optional members are skipped; role and unix_secs are written regardless.
  if (!m.model.empty()) w.member("model", m.model);
  if (!m.reasoning.empty()) w.member("reasoning_content", m.reasoning);
  w.member("role", m.role);
  if (!m.toolCallID.empty()) w.member("tool_call_id", m.toolCallID);
  if (!m.toolCalls.empty()) {
    w.key("tool_calls").beginArray();
    for (const auto& c : m.toolCalls) {
      w.beginObject().member("id", c.id).member("type", c.type);
      w.key("function").beginObject().member("name", c.function.name).member("arguments", c.function.arguments);
      w.endObject().endObject();
    }
    w.endArray();
  }
  w.memberInt("unix_secs", m.unixSecs).endObject();
}

std::string encodeMessage(const Message& m, json::Layout layout) {
  json::Writer w(layout);
  writeMessage(w, m);
  return w.take();
}

Result<ContentPart> readContentPart(const bj::value& v) {
  if (!v.is_object()) return fail(typeError("content part", "an object", v));
  const auto& o = v.get_object();
  ContentPart p;
  if (auto st = readString(o, "type", &p.type); !st) return fail(st.error());
  if (p.type == "text") {
    if (auto st = readString(o, "text", &p.text); !st) return fail(st.error());
  } else if (p.type == "image_url") {
    // An image part without a URL is still read; keepPart drops it when the message is written.
    if (auto it = o.find("image_url"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_object()) return fail(typeError("image_url", "an object", it->value()));
      if (auto st = readString(it->value().get_object(), "url", &p.image.url); !st) return fail(st.error());
    }
  } else {
    return fail("invalid part type: " + p.type);
  }
  return p;
}

Result<Message> readMessage(const bj::value& v) {
  if (!v.is_object()) return fail(typeError("message", "an object", v));
  const auto& o = v.get_object();
  Message m;
  if (auto st = readString(o, "role", &m.role); !st) return fail(st.error());
  // A missing role is still empty here and fails too.
  if (m.role != "tool" && m.role != "user" && m.role != "system" && m.role != "assistant")
    return fail("invalid role: " + m.role);
  if (auto it = o.find("content"); it != o.end())
    if (auto st = readContent(it->value(), &m.content); !st) return fail(st.error());
  if (auto st = readString(o, "reasoning_content", &m.reasoning); !st) return fail(st.error());
  if (auto st = readString(o, "tool_call_id", &m.toolCallID); !st) return fail(st.error());
  if (auto st = readString(o, "model", &m.model); !st) return fail(st.error());
  if (auto st = readInt(o, "unix_secs", &m.unixSecs); !st) return fail(st.error());
  if (auto it = o.find("tool_calls"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return fail(typeError("tool_calls", "an array", it->value()));
    // One bad call fails the whole message.
    for (const auto& c : it->value().get_array()) {
      auto call = readToolCall(c);
      if (!call) return fail(call.error());
      m.toolCalls.push_back(std::move(*call));
    }
  }
  return m;
}

}  // namespace halyx::llm
