/*
 * Stores page images in one map keyed by page number, with clean pages also in a recency list and
 * dirty page numbers in a separate set. An entry's dirty flag decides which of the two holds it,
 * so each method that changes the flag moves the page: put_clean and mark_clean append to the
 * recent end, and unlink or erase take it out.
 */
#include "kelvobrain/page_cache.h"

namespace kelvobrain::pager {

PageCache::Entry* PageCache::find(std::uint32_t page_no) {
  const auto it = entries_.find(page_no);
  return it == entries_.end() ? nullptr : &it->second;
}

PageCache::Entry* PageCache::use(std::uint32_t page_no) {
  Entry* entry = find(page_no);
  // Dirty entries hold no valid recency iterator, so only clean ones move.
  if (entry != nullptr && !entry->dirty) recency_.splice(recency_.end(), recency_, entry->recency);
  return entry;
}

void PageCache::unlink(Entry& entry) {
  if (entry.dirty) {
    // A dirty entry has no list node to remove; callers update dirty_ themselves.
    entry.dirty = false;
  } else {
    recency_.erase(entry.recency);
  }
}

void PageCache::put_clean(std::uint32_t page_no, PageRef image) {
  auto [it, fresh] = entries_.try_emplace(page_no);
  if (!fresh) {
    if (it->second.dirty) dirty_.erase(page_no);
    unlink(it->second);
  }
  it->second.image = std::move(image);
  it->second.stamped = true;
  it->second.recency = recency_.insert(recency_.end(), page_no);
}

void PageCache::put_dirty(std::uint32_t page_no, PageRef image, bool stamped) {
  auto [it, fresh] = entries_.try_emplace(page_no);
  if (!fresh) unlink(it->second);
  it->second.image = std::move(image);
  it->second.stamped = stamped;
  it->second.dirty = true;
  dirty_.insert(page_no);
}

void PageCache::mark_clean(std::uint32_t page_no) {
  const auto it = entries_.find(page_no);
  if (it == entries_.end() || !it->second.dirty) return;
  it->second.dirty = false;
  dirty_.erase(page_no);
  it->second.recency = recency_.insert(recency_.end(), page_no);
}

void PageCache::erase(std::uint32_t page_no) {
  const auto it = entries_.find(page_no);
  if (it == entries_.end()) return;
  if (it->second.dirty) dirty_.erase(page_no);
  unlink(it->second);
  entries_.erase(it);
}

void PageCache::clear() {
  entries_.clear();
  recency_.clear();
  dirty_.clear();
}

void PageCache::drop_dirty() {
  // Dirty entries hold no list node, so erasing them leaves recency_ consistent.
  for (const std::uint32_t no : dirty_) entries_.erase(no);
  dirty_.clear();
}

void PageCache::evict_over_budget(std::optional<std::uint32_t> keep) {
  if (!budget_) return;
  auto it = recency_.begin();
  // Dirty pages are not in recency_, so the walk can end still over budget.
  while (entries_.size() > *budget_ && it != recency_.end()) {
    if (keep && *it == *keep) {
      ++it;
      continue;
    }
    entries_.erase(*it);
    it = recency_.erase(it);
  }
}

}  // namespace kelvobrain::pager
