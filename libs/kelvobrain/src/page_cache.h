#pragma once
// PageCache: the pager's page images by page number, clean or dirty, with an optional
// budget on the number of entries. Dirty pages are never evicted; clean pages are evicted
// least recently used first. Every operation costs O(1) (eviction O(1) per evicted page):
// clean pages sit in a recency list, dirty pages in a set of their own.
//
// Not synchronised: the pager calls it with its cache mutex held.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kelvobrain/codec.h"

namespace kelvobrain::pager {

// A cached page image; shared and never modified once handed out.
using PageRef = std::shared_ptr<const codec::Bytes>;

class PageCache {
 public:
  struct Entry {
    PageRef image;
    // False for dirty images whose page checksum is stamped only at commit.
    bool stamped = true;
    bool dirty = false;
    std::list<std::uint32_t>::iterator recency;  // valid while clean
  };

  // The entry of page_no, or nullptr; does not count as a use.
  Entry* find(std::uint32_t page_no);
  // As find, and makes a clean page the most recently used.
  Entry* use(std::uint32_t page_no);
  // Stores a clean image (replacing any entry) as the most recently used page.
  void put_clean(std::uint32_t page_no, PageRef image);
  // Stores a dirty image, replacing any entry.
  void put_dirty(std::uint32_t page_no, PageRef image, bool stamped);
  // A dirty page becomes clean (the most recently used); nothing for other pages.
  void mark_clean(std::uint32_t page_no);
  void erase(std::uint32_t page_no);
  void clear();
  // Removes every dirty entry.
  void drop_dirty();

  const std::unordered_set<std::uint32_t>& dirty() const { return dirty_; }
  bool is_dirty(std::uint32_t page_no) const { return dirty_.count(page_no) != 0; }
  std::size_t size() const { return entries_.size(); }

  std::optional<std::size_t> budget() const { return budget_; }
  void set_budget(std::optional<std::size_t> pages) { budget_ = pages; }
  // Evicts least recently used clean pages, never `keep`, until the cache is within its
  // budget or only dirty pages (and keep) are left.
  void evict_over_budget(std::optional<std::uint32_t> keep);

 private:
  void unlink(Entry& entry);

  std::optional<std::size_t> budget_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::list<std::uint32_t> recency_;  // clean pages, least recently used first
  std::unordered_set<std::uint32_t> dirty_;
};

}  // namespace kelvobrain::pager
