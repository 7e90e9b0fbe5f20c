#pragma once
// PostingMap: text key -> posting list of row keys, in list order. A frozen PostingTable,
// shared by every copy, plus the changes made since it was frozen: a changed list, or an
// empty one for a removed key. Copying copies the changes only; when they outgrow a share
// of the base they are folded into a new base, so a change costs amortised O(1) entries.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvoengine/exec/posting_table.h"

namespace kelvoengine::exec {

class PostingMap {
 public:
  using Postings = std::vector<std::int64_t>;

  PostingMap() = default;
  explicit PostingMap(PostingTable base);

  // The list under key; empty when the key is absent.
  std::span<const std::int64_t> find(std::string_view key) const;
  bool contains(std::string_view key) const { return !find(key).empty(); }
  // Replaces the list under key (an empty list removes the key).
  void assign(std::string_view key, std::span<const std::int64_t> list);
  // Appends value to the list under key unless it holds it already.
  void add(std::string_view key, std::int64_t value);
  // Removes value from the list under key, and the key when its list becomes empty.
  void remove(std::string_view key, std::int64_t value);

  // Keys with a non-empty list.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // visit(key, list) for each key with a non-empty list: the base's in their order, then
  // the changed ones.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (base_) {
      for (std::size_t i = 0; i < base_->size(); ++i) {
        const std::string_view key = base_->key(i);
        const std::span<const std::int64_t> list = base_->values(i);
        if (list.empty() || (!changes_.empty() && changes_.contains(key))) continue;
        visit(key, list);
      }
    }
    for (const auto& [key, list] : changes_)
      if (!list.empty()) visit(std::string_view(key), std::span<const std::int64_t>(list));
  }

  // Same keys with the same lists.
  friend bool operator==(const PostingMap& a, const PostingMap& b);

 private:
  // The changed list under key, copied from the base on its first change.
  Postings& change(std::string_view key);
  // Folds the changes into a new base.
  void fold();

  std::shared_ptr<const PostingTable> base_;
  std::unordered_map<std::string, Postings, StringHash, std::equal_to<>> changes_;
  std::size_t size_ = 0;
};

}  // namespace kelvoengine::exec
