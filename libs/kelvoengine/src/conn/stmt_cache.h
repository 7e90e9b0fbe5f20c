#pragma once
// The connection's parse cache: statement text (exactly as given, after trimming) to its
// parsed form. Emptied whole when it would grow past its capacity.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvoengine/error.h"
#include "kelvoengine/parser/ast.h"

namespace kelvoengine::conn {

class StmtCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  // The cached parse of `sql` (shared, never changed), parsing and caching it on a miss.
  // A parse error is returned and nothing is cached.
  Result<std::shared_ptr<const ast::Stmt>> parse_cached(std::string_view sql);
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view sql) const { return entries_.find(sql) != entries_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const ast::Stmt>, Hash, std::equal_to<>> entries_;
};

}  // namespace kelvoengine::conn
