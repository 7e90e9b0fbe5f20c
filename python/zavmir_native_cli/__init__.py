"""The `zavmir-native` command line: a demo memory store, recall, inspection and benchmarks
over the `zavmir_native` extension."""
