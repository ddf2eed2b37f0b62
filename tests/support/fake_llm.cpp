/*
 * Drives the scripted completion service over its own HTTP port: a script is posted, and the
 * requests received are read back.
 */
#include "support/fake_llm.hpp"

#include <boost/json/parse.hpp>

#include "support/http_client.hpp"

namespace halyx::testing {

bool FakeLLM::start(const std::string& binary, const std::filesystem::path& dir) {
  return serve(binary, {"-p", std::to_string(port_)}, dir);
}

void FakeLLM::script(const std::string& json) const { httpRequest(port_, "POST", "/_script", json); }

boost::json::array FakeLLM::requests() const {
  // A failed exchange leaves an empty body, which makes the parse throw.
  return boost::json::parse(bodyOf(httpRequest(port_, "GET", "/_requests"))).as_array();
}

}  // namespace halyx::testing
