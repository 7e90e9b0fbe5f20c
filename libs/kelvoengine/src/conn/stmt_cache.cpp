/*
 * Looks up parsed statements by their exact text, parsing and storing on a miss.
 */
#include "kelvoengine/conn/stmt_cache.h"

#include "kelvoengine/parser/parser.h"

namespace kelvoengine::conn {

Result<std::shared_ptr<const ast::Stmt>> StmtCache::parse_cached(std::string_view sql) {
  if (auto it = entries_.find(sql); it != entries_.end()) return it->second;
  auto stmt = std::make_shared<const ast::Stmt>(ZV_TRY(parser::parse(sql)));
  // Reaching capacity clears every entry, so at most kCapacity stay.
  if (entries_.size() >= kCapacity) entries_.clear();
  entries_.emplace(std::string(sql), stmt);
  return stmt;
}

}  // namespace kelvoengine::conn
