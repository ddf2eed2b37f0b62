// The text format Prometheus scrapes, made by prometheus-cpp's serializer from the catalog's
// series as they stand.
#pragma once

#include <string>

namespace halyx::metrics {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string exposition();

}  // namespace halyx::metrics
