/*
 * Cuts an Origin down to the text between "://" and the next slash, then compares that, port
 * included, with the Host.
 */
#include "platform/http/origin.hpp"

#include "core/ascii.hpp"

namespace halyx::http {

std::string_view originHost(std::string_view origin) {
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin = origin.substr(scheme + 3);
  return origin.substr(0, origin.find('/'));
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  return origin.empty() || ascii::equalsIgnoringCase(originHost(origin), host);
}

}  // namespace halyx::http
