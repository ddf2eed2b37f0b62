// The connection settings of the configured PostgreSQL database, its password read from the
// environment or its file.
#pragma once

#include "app/config.hpp"
#include "core/error.hpp"
#include "platform/pg/connect_options.hpp"

namespace halyx {

// An error when the section is absent or the password file cannot be read.
Result<pg::ConnectOptions> databaseOptions(const Config::Database& d);

}  // namespace halyx
