#pragma once
// The embedder's libFuzzer entry points, shared by the fuzz executables and the unit test
// that replays the kept corpus.

#include <cstddef>
#include <cstdint>

namespace zavmir_embed_core::fuzz {

// A "model.safetensors" image: header and tensor table parsed, every tensor's view checked
// to lie inside the input and F32 lookups tried.
void run_safetensors(const std::uint8_t* data, std::size_t size);

// Byte 0 holds flags. With kBuiltinTokenizer the rest is text for a fixed BERT tokenizer;
// otherwise it is a "tokenizer.json", kTextSeparator, then the text. The text (any bytes,
// not necessarily UTF-8) is encoded at a few maximum lengths; ids stay within the
// tokenizer's range and within the length.
void run_tokenizer(const std::uint8_t* data, std::size_t size);

inline constexpr std::uint8_t kBuiltinTokenizer = 1;
inline constexpr char kTextSeparator[] = "#TEXT#";

}  // namespace zavmir_embed_core::fuzz
