"""Runs nanobind's stub generator (same arguments) with ExactIndex shown in its submodule.

ExactIndex's type name carries no module, so its __module__ is "builtins" and the generator
would take it for a foreign type and leave it out of vec.pyi; for the generator's run only,
the class names its submodule.
"""

import sys

from nanobind.stubgen import main

args = sys.argv[1:]
sys.path[:0] = [args[i + 1] for i, a in enumerate(args) if a == "-i"]
import zavmir_native  # noqa: E402  (after the search paths above)

if zavmir_native.vec.ExactIndex.__module__ == "builtins":
    zavmir_native.vec.ExactIndex.__module__ = "zavmir_native.vec"
main(args)
