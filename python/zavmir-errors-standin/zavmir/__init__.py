"""Minimal stand-in for the host package, so that zavmir_native imports and tests alone."""
