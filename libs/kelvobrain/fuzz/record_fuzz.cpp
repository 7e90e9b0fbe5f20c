/*
 * Fuzz target for the record codec. It decodes a varint at each of the first 64 offsets and checks
 * UTF-8 validity. It then decodes a record from a start offset chosen by the first byte, and
 * decodes selected columns using a mask taken from the first 16 bytes. A record that decodes must
 * survive an encode-decode-encode round trip with identical bytes, or the target aborts.
 */
#include <cstdlib>
#include <vector>

#include "fuzz_targets.h"
#include "kelvobrain/codec.h"

namespace kelvobrain::fuzz {

void run_record(const std::uint8_t* data, std::size_t size) {
  for (std::size_t pos = 0; pos < size && pos < 64; ++pos)
    (void)codec::decode_varint(data, size, pos);
  (void)codec::is_valid_utf8(data, size);
  // Start offset 0 to 3 from the first byte: for example, 0x07 gives 3. Empty input starts at 0.
  const std::size_t start = size == 0 ? 0 : data[0] % 4;
  auto decoded = codec::decode_record(data, size, start);
  std::vector<bool> wanted;
  // Column i is wanted when the low bit of byte i is set.
  for (std::size_t i = 0; i < size && i < 16; ++i) wanted.push_back((data[i] & 1) != 0);
  (void)codec::decode_record_columns(data, size, start, wanted);
  if (!decoded.ok()) return;
  // Round trip through the encoder: compared as bytes, so NaN payloads compare too.
  const codec::Bytes once = codec::encode_record(decoded.value());
  auto again = codec::decode_record(once.data(), once.size(), 0);
  if (!again.ok() || codec::encode_record(again.value()) != once) std::abort();
}

}  // namespace kelvobrain::fuzz

#ifdef ZAVMIR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvobrain::fuzz::run_record(data, size);
  return 0;
}
#endif
