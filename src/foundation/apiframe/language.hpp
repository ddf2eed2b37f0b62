// The languages the API framework speaks to clients: English, and Chinese for a request that
// prefers it. The framework's own message texts are English format texts; the catalogue maps
// each to its Chinese form.
#pragma once

#include <string>
#include <string_view>

namespace halyx::apiframe {

enum class Language { English, Chinese };

// The language for a request's Accept-Language header: Chinese when any preferred language
// (with a weight above zero) is a form of Chinese, English otherwise.
Language MatchPreferredLanguage(std::string_view acceptLanguage);
// The tag the Content-Language header names.
std::string_view languageTag(Language lang);
// The message format text in the language: the catalogue's translation, or the text itself.
std::string_view translate(std::string_view englishFormat, Language lang);

// The framework's own messages.
inline constexpr std::string_view kMissingArgument = "missing required argument '%s'";
inline constexpr std::string_view kInvalidArgument = "argument '%[1]s' is not valid (%[2]v)";
inline constexpr std::string_view kTechnicalIssue =
    "Request failed due to a technical issue. Please retry later or contact support.";

}  // namespace halyx::apiframe
