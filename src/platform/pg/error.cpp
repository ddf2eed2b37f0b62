/*
 * Packs a five-character SQLSTATE into the int of a std::error_code and unpacks it again.
 * makeError attaches the number under a category private to this code, and sqlState decodes it
 * only when the category matches, so codes from elsewhere give an empty string.
 */
#include "platform/pg/error.hpp"

namespace halyx::pg {
namespace {

// A SQLSTATE is five characters of [0-9A-Z]: held in an int as a base-36 number.
constexpr int kBase = 36;

// Gives 0 for a wrong length or a character outside the set. "08006" becomes 8 * 36^3 + 6 + 1 =
// 373255; the largest result, 36^5, still fits a 32-bit int.
int encode(std::string_view state) {
  if (state.size() != 5) return 0;
  int v = 0;
  for (char c : state) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1;
    if (d < 0) return 0;
    v = v * kBase + d;
  }
  return v + 1;  // never 0, which means "no error"
}

std::string decode(int v) {
  if (v <= 0) return "";
  v -= 1;
  std::string s(5, '0');
  for (int i = 4; i >= 0; --i) {
    int d = v % kBase;
    s[i] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    v /= kBase;
  }
  return s;
}

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "postgres"; }
  std::string message(int v) const override { return "SQLSTATE " + decode(v); }
};

const Category& category() {
  // Error categories compare by address, so every code has to share this one instance.
  static const Category c;
  return c;
}

}  // namespace

Error makeError(std::string text, std::string_view state) {
  int code = encode(state);
  if (code == 0) return Error(std::move(text));
  return Error(std::move(text), std::error_code(code, category()));
}

std::string sqlState(const Error& e) {
  std::error_code c = e.code();
  return c && c.category() == category() ? decode(c.value()) : "";
}

bool isUniqueViolation(const Error& e) { return sqlState(e) == kUniqueViolation; }

bool isConnectionError(const Error& e) { return sqlState(e).starts_with("08"); }

}  // namespace halyx::pg
