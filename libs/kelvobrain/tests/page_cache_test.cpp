#include "kelvobrain/page_cache.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvobrain::pager {
namespace {

PageRef image(std::uint8_t tag) { return std::make_shared<const codec::Bytes>(4, tag); }

std::vector<std::uint32_t> cached(PageCache& c, std::uint32_t up_to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = 1; n <= up_to; ++n) {
    if (c.find(n) != nullptr) out.push_back(n);
  }
  return out;
}

TEST(PageCache, EvictsTheLeastRecentlyUsedCleanPagesOnly) {
  PageCache c;
  for (std::uint32_t n = 1; n <= 5; ++n) c.put_clean(n, image(1));
  c.use(1);                         // 2 is now the oldest
  c.put_dirty(3, image(2), false);  // dirty: never evicted
  c.set_budget(2);
  c.evict_over_budget(std::nullopt);
  EXPECT_EQ(cached(c, 5), (std::vector<std::uint32_t>{1, 3}));  // 2, 4, 5 went oldest first
  c.put_clean(6, image(1));
  c.evict_over_budget(6);  // the page just loaded stays
  EXPECT_EQ(cached(c, 6), (std::vector<std::uint32_t>{3, 6}));
  c.mark_clean(3);  // now the most recently used clean page
  c.put_clean(7, image(1));
  c.evict_over_budget(std::nullopt);
  EXPECT_EQ(cached(c, 7), (std::vector<std::uint32_t>{3, 7}));
}

TEST(PageCache, DirtyPagesStayWhateverTheBudget) {
  PageCache c;
  c.set_budget(0);
  for (std::uint32_t n = 1; n <= 100; ++n) {
    c.put_dirty(n, image(1), false);
    c.evict_over_budget(std::nullopt);
  }
  EXPECT_EQ(c.size(), 100u);
  EXPECT_EQ(c.dirty().size(), 100u);
  c.put_clean(50, image(2));  // replaced by a clean image: leaves the dirty set
  EXPECT_FALSE(c.is_dirty(50));
  c.erase(51);
  c.drop_dirty();
  c.evict_over_budget(std::nullopt);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(c.dirty().empty());
}

}  // namespace
}  // namespace kelvobrain::pager
