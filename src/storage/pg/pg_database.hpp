// The PostgreSQL database of a deployment whose nodes share their state: connected with the
// configured settings and brought to the schema of db/postgres/ (embedded in the binary).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/pg/migrations.hpp"
#include "platform/pg/pool.hpp"

namespace halyx::storage {

using PgPool = std::shared_ptr<pg::Pool>;

// The schema's migrations, in order.
Result<std::vector<pg::Migration>> schemaMigrations();

// Connects (the pool of `poolSize` connections) and applies the migrations not yet applied;
// `report`, when given, receives what was applied.
Result<PgPool> openPgDatabase(const pg::ConnectOptions& options, int poolSize,
                              pg::MigrationReport* report = nullptr);

}  // namespace halyx::storage
