#pragma once
// One fuzz input through the whole front end: each line is tokenized, parsed, applied to a
// shared catalog when it is DDL, planned, bound and evaluated when it is a query. Any
// outcome is fine except a crash, a hang or a sanitizer report.

#include <cstddef>
#include <cstdint>

namespace kelvoengine::fuzz {

void run_one(const std::uint8_t* data, std::size_t size);

}  // namespace kelvoengine::fuzz
