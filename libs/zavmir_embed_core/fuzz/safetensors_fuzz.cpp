/*
 * Fuzzes SafeTensors::parse: for input that parses, each non-empty tensor view must lie inside the
 * input or the process aborts so the fuzzer records a crash, and F32 lookups are then tried.
 */
#include <cstdlib>

#include "embed_fuzz.h"
#include "zavmir_embed_core/safetensors.h"

namespace zavmir_embed_core::fuzz {

void run_safetensors(const std::uint8_t* data, std::size_t size) {
  const auto* begin = reinterpret_cast<const std::byte*>(data);
  auto parsed = safetensors::SafeTensors::parse({begin, size});
  if (!parsed.ok()) return;
  for (const auto& [name, view] : parsed.value().tensors()) {
    // A view of zero bytes is never read, so only non-empty views are bounds-checked.
    if (view.nbytes > 0 && (view.data < begin || view.data + view.nbytes > begin + size))
      std::abort();
    (void)safetensors::dtype_name(view.dtype);
    if (auto f = parsed.value().f32(name, view.shape); f.ok() && view.nbytes > 0) {
      // The volatile read touches the last float of the lookup's data, so a sanitizer sees an
      // access past the input.
      volatile float sink = f.value()[view.nbytes / sizeof(float) - 1];
      (void)sink;
    }
    (void)parsed.value().f32(name, {1});
  }
}

}  // namespace zavmir_embed_core::fuzz

#ifdef ZAVMIR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavmir_embed_core::fuzz::run_safetensors(data, size);
  return 0;
}
#endif
