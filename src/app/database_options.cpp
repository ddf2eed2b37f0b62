#include "app/database_options.hpp"

#include "platform/fd_io.hpp"

namespace halyx {

Result<pg::ConnectOptions> databaseOptions(const Config::Database& d) {
  if (!d.enabled()) return fail("the configuration has no database section (database: {url: \"postgres://...\"})");
  pg::ConnectOptions o{.url = d.url, .password = d.password};
  if (!d.passwordFile.empty()) {
    auto text = fdio::readWholeFile(d.passwordFile);
    if (!text) return fail(Error::wrap("cannot read the database password file", text.error()));
    // The first line: a file written by `echo` ends with a line feed that is no part of it.
    o.password = text->substr(0, text->find_first_of("\r\n"));
  }
  return o;
}

}  // namespace halyx
