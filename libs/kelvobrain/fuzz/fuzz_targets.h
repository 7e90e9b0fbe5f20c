#pragma once
// The store's libFuzzer entry points, shared by the fuzz executables and the unit test that
// replays the kept corpus. Each takes any bytes and must return without a crash, a hang or
// a sanitizer report; a broken round trip aborts.

#include <cstddef>
#include <cstdint>

namespace kelvobrain::fuzz {

// Record and varint decoding; a decoded record must re-encode to a record decoding to the
// same values.
void run_record(const std::uint8_t* data, std::size_t size);

// Every B-tree page decoder on one page image (the input, zero-padded or cut to a page).
void run_page(const std::uint8_t* data, std::size_t size);

// A whole store in the simulated file system: byte 0 holds flags, the rest is split at
// kPartSeparator into the main file, the journal and the log. The store is opened (read
// only and read-write), scanned, integrity-checked on one root and written once.
void run_store_file(const std::uint8_t* data, std::size_t size);

inline constexpr char kPartSeparator[] = "#KFZPART#";

// Flags of run_store_file's first byte.
inline constexpr std::uint8_t kHasJournal = 1;
inline constexpr std::uint8_t kHasLog = 2;
inline constexpr std::uint8_t kRestampMain = 4;  // fix every main-file page checksum first
inline constexpr std::uint8_t kWriteAfterOpen = 8;
// The high four bits pick the tree root that is integrity-checked: 2 + (bits % 5).
inline constexpr int kCheckedRootShift = 4;

}  // namespace kelvobrain::fuzz
