# nanobind stub generator patterns: drop nanobind's internal capsule from the public stubs.
__nanobind_internals__:
