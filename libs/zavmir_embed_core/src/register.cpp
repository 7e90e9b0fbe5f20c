#include "zavmir_embed_core/register.h"

#include "support/py_export.h"

namespace nb = nanobind;

namespace zavmir_embed_core {

void register_module(nb::module_& m) {
  (void)m;
}

}  // namespace zavmir_embed_core
