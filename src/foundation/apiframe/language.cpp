/*
 * Chooses the client's language from an Accept-Language header and supplies message texts in it.
 * The matcher walks the header entry by entry and parses a weight only for Chinese ones. The
 * catalogue is keyed by the English text itself, so a text without a translation comes back as it
 * was given.
 */
#include "foundation/apiframe/language.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "core/ascii.hpp"

namespace halyx::apiframe {

namespace {

// Both texts of a pair must take the same arguments, since Reply::message formats whichever one is
// chosen with a single argument list.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kChinese{{
    {kMissingArgument, "缺少必须参数'%s'"},
    {kInvalidArgument, "参数'%[1]s'的值非法（%[2]v）"},
    {kTechnicalIssue, "由于技术问题，请求失败。请稍后重试或联系技术支持。"},
}};

using ascii::trimBlanks;

// The weight of one "tag;q=0.5" entry: 1 without q, 0 when the weight is malformed.
double weightOf(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = trimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || ascii::lower(p[0]) != 'q' || p[1] != '=') continue;
    double q = 0;
    auto v = p.substr(2);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    // Parsing must reach the end of the text: "0.5x" stops at the x and counts as 0, so the entry
    // is ignored.
    if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

}  // namespace

Language MatchPreferredLanguage(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = entry.find(';');
    std::string_view tag = trimBlanks(entry.substr(0, semi));
    std::string_view primary = tag.substr(0, tag.find_first_of("-_"));
    if (!ascii::equalsIgnoringCase(primary, "zh")) continue;
    // The first accepted Chinese entry decides, whatever the other weights: "en, zh-TW;q=0.1"
    // gives Chinese, while "en, zh;q=0" falls through to English.
    if (weightOf(semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1)) > 0)
      return Language::Chinese;
  }
  return Language::English;
}

std::string_view languageTag(Language lang) { return lang == Language::Chinese ? "zh" : "en"; }

std::string_view translate(std::string_view englishFormat, Language lang) {
  if (lang == Language::Chinese)
    for (const auto& [en, zh] : kChinese)
      if (en == englishFormat) return zh;
  return englishFormat;
}

}  // namespace halyx::apiframe
