#include "kelvobrain/py.h"

#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvobrain::py {

void register_module(nb::module_& m) {
  (void)m;
}

}  // namespace kelvobrain::py
