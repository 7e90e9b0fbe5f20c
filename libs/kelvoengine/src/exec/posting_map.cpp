#include "kelvoengine/exec/posting_map.h"

#include <algorithm>

namespace kelvoengine::exec {

namespace {

// Changes are folded into a new base once they exceed this floor plus an eighth of the base.
constexpr std::size_t kFoldFloor = 64;

}  // namespace

PostingMap::PostingMap(PostingTable base)
    : base_(std::make_shared<const PostingTable>(std::move(base))) {
  for (std::size_t i = 0; i < base_->size(); ++i) size_ += base_->values(i).empty() ? 0 : 1;
}

std::span<const std::int64_t> PostingMap::find(std::string_view key) const {
  if (!changes_.empty()) {
    auto it = changes_.find(key);
    if (it != changes_.end()) return it->second;
  }
  return base_ ? base_->find(key) : std::span<const std::int64_t>{};
}

PostingMap::Postings& PostingMap::change(std::string_view key) {
  auto it = changes_.find(key);
  if (it != changes_.end()) return it->second;
  if (changes_.size() >= kFoldFloor + (base_ ? base_->size() / 8 : 0)) fold();
  std::span<const std::int64_t> current =
      base_ ? base_->find(key) : std::span<const std::int64_t>{};
  return changes_.try_emplace(std::string(key), current.begin(), current.end()).first->second;
}

void PostingMap::assign(std::string_view key, std::span<const std::int64_t> list) {
  Postings& current = change(key);
  size_ += (list.empty() ? 0 : 1);
  size_ -= (current.empty() ? 0 : 1);
  current.assign(list.begin(), list.end());
}

void PostingMap::add(std::string_view key, std::int64_t value) {
  Postings& list = change(key);
  // Lists are not kept sorted (a rewritten row goes to the end), so a value above the last
  // one may still be listed: look through the whole list.
  if (std::ranges::find(list, value) != list.end()) return;
  if (list.empty()) ++size_;
  list.push_back(value);
}

void PostingMap::remove(std::string_view key, std::int64_t value) {
  // Look before changing: a value that is not listed changes nothing.
  if (std::ranges::find(find(key), value) == find(key).end()) return;
  Postings& list = change(key);
  std::erase(list, value);
  if (list.empty()) --size_;
}

void PostingMap::fold() {
  PostingTable::Builder builder;
  for_each([&](std::string_view key, std::span<const std::int64_t> list) {
    builder.begin(key);
    std::ranges::copy(list, builder.extend(list.size()).begin());
  });
  // Keys are distinct by construction, so indexing cannot fail.
  std::optional<PostingTable> table = std::move(builder).finish();
  base_ = table ? std::make_shared<const PostingTable>(std::move(*table)) : nullptr;
  changes_.clear();
}

bool operator==(const PostingMap& a, const PostingMap& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  a.for_each([&](std::string_view key, std::span<const std::int64_t> list) {
    if (same && !std::ranges::equal(list, b.find(key))) same = false;
  });
  return same;
}

}  // namespace kelvoengine::exec
