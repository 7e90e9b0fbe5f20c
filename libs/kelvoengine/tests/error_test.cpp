/*
 * Checks how EngineError displays and how storage errors map onto it. Io and corrupt errors gain a
 * fixed prefix, while sql, programming and snapshot-fence messages display unchanged. from_store
 * is checked with one row per store error kind, pinning the engine kind, the corrupt sub-kind and
 * the full text. debug_quote is checked for its quoting and escaping.
 */
#include "kelvoengine/error.h"

#include <gtest/gtest.h>

namespace kelvoengine {
namespace {

using SE = kelvobrain::StoreError;
using K = EngineError::Kind;

TEST(EngineError, DisplayPrefixes) {
  EXPECT_EQ(EngineError::sql("bad").display(), "bad");
  EXPECT_EQ(EngineError::programming("p").display(), "p");
  EXPECT_EQ(EngineError::io("x").display(), "storage io error: x");
  EXPECT_EQ(EngineError::corrupt("y", EngineError::CorruptKind::PageOutOfBounds).display(),
            "storage corruption: y");
  EXPECT_EQ(EngineError::snapshot_fence("z").display(), "z");
}

TEST(EngineError, FromStoreError) {
  struct Row {
    SE store;
    K kind;
    // This is the expected CorruptKind as an integer. A value of -1 marks a row that is not a
    // corruption, and then the sub-kind is not compared.
    int corrupt;
    std::string display;
  };
  const Row rows[] = {
      {SE::io(std::make_error_code(std::errc::io_error), "disk gone"), K::Io, -1,
       "storage io error: io error: disk gone"},
      {SE::crc_mismatch(7, 1, 2), K::Corrupt, 0,
       "storage corruption: checksum mismatch on page 7 (expected 0x00000001, got 0x00000002)"},
      {SE::freelist_corruption("loop"), K::Corrupt, 1,
       "storage corruption: freelist corruption: loop"},
      {SE::integrity("bad key"), K::Corrupt, 2, "storage corruption: integrity violation: bad key"},
      {SE::page_out_of_bounds(9, 4), K::Corrupt, 3,
       "storage corruption: page 9 out of bounds (db_size=4)"},
      {SE::snapshot_fence("fence moved"), K::SnapshotFence, -1, "fence moved"},
  };
  for (const Row& r : rows) {
    EngineError e = EngineError::from_store(r.store);
    EXPECT_EQ(e.kind, r.kind) << r.display;
    EXPECT_EQ(e.display(), r.display);
    if (r.corrupt >= 0) {
      EXPECT_EQ(static_cast<int>(e.corrupt_kind), r.corrupt);
    }
  }
}

TEST(EngineError, DebugQuote) {
  EXPECT_EQ(debug_quote("id"), "\"id\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // A newline keeps its short escape, while another control byte is escaped with a braced hex code
  // point.
  EXPECT_EQ(debug_quote("x\ny\x01"), "\"x\\ny\\u{1}\"");
}

}  // namespace
}  // namespace kelvoengine
