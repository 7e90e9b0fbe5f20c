#pragma once
// ConflictIndex: conflict key -> row key, built by INSERT on first need (one scan decoding
// only the conflict columns) and kept by it; the other writers empty it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvoengine/exec/id_index.h"

namespace kelvoengine::exec {

class ConflictIndex {
 public:
  using Map = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

  std::optional<std::int64_t> lookup(std::string_view key) const;
  void insert(std::string key, std::int64_t row_key);
  // Drops key when it maps to row_key.
  void remove(std::string_view key, std::int64_t row_key);
  // Empty and unbuilt.
  void reset();
  // Installs a freshly built map over these conflict columns and marks the index built.
  void install(std::vector<std::string> columns, Map map);

  bool built() const { return built_; }
  const std::vector<std::string>& columns() const { return columns_; }
  // Built over exactly these conflict columns (a map over other columns cannot answer).
  bool built_for(const std::vector<std::string>& columns) const {
    return built_ && columns_ == columns;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::vector<std::string> columns_;
  Map map_;
  bool built_ = false;
};

}  // namespace kelvoengine::exec
