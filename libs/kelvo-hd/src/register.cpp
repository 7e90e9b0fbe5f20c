#include "kelvo_hd/register.h"

#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvo_hd {

void register_module(nb::module_& m) {
  (void)m;
}

}  // namespace kelvo_hd
