// The pieces of replies still being streamed, kept in PostgreSQL's stream_pieces beside each
// node's fragment files: the node that takes over a partition restores from here the pieces
// the node before it wrote.
#pragma once

#include "storage/pg/pg_database.hpp"
#include "storage/piece_mirror.hpp"

namespace halyx::storage {

class PgPieceMirror final : public PieceMirror {
 public:
  explicit PgPieceMirror(PgPool pool) : pool_(std::move(pool)) {}
  Status saved(const std::string& channelID, const std::string& dirName, int64_t index,
               std::string_view text) override;
  Status removed(const std::string& channelID, const std::string& dirName) override;
  Result<std::vector<MirroredPiece>> all() override;

 private:
  PgPool pool_;
};

}  // namespace halyx::storage
