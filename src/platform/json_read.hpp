// Lenient reads of members of a parsed JSON object, for data that clients and services send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace halyx::json {

// The member's text when it is a string; empty otherwise.
inline std::string textMember(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The member as an integer: integers as they are, other numbers truncated, anything else 0.
inline int64_t integerMember(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (auto n = v->if_int64()) return *n;
  if (auto u = v->if_uint64()) return static_cast<int64_t>(*u);
  if (auto d = v->if_double()) return static_cast<int64_t>(*d);
  return 0;
}

}  // namespace halyx::json
