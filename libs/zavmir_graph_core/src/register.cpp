#include "zavmir_graph_core/register.h"

#include "support/py_export.h"

namespace nb = nanobind;

namespace zavmir_graph_core {

void register_module(nb::module_& m) {
  m.def("answer", []() { return 42; }, "The answer; proves that registration mounted the submodule.");
  support::export_name(m, "answer");
}

}  // namespace zavmir_graph_core
