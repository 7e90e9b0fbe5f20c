#pragma once
// SQL text executed against a small database: each input line is one statement run through
// the engine's connection, on a fresh copy of a small database in the simulated (in-memory)
// file system: one table of a few rows and an index. When the first byte is 0x01 to 0x3F, every
// write from that many onwards fails with ENOSPC, so the error paths of a full disk run too.
// Any outcome but a crash, a hang or a sanitizer report is fine.

#include <cstddef>
#include <cstdint>

namespace kelvoengine::fuzz {

void run_exec(const std::uint8_t* data, std::size_t size);

}  // namespace kelvoengine::fuzz
