#pragma once
// The column-index sidecar decoder under fuzzing: any bytes are decoded; a decoded sidecar
// must encode and decode again to the same shape (same tables, columns and entry counts),
// and encoding that copy must give bytes of the same length. Any outcome but a crash, a
// hang, a sanitizer report or a broken round trip (which aborts) is fine.

#include <cstddef>
#include <cstdint>

namespace kelvoengine::fuzz {

void run_sidecar(const std::uint8_t* data, std::size_t size);

}  // namespace kelvoengine::fuzz
