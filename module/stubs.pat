# nanobind stub generator patterns (the query is a regular expression searched in the
# qualified name; the indented block replaces the entry, an empty block deletes it).

# nanobind's internal capsule is no part of the public surface.
__nanobind_internals__:

# row_factory is a plain Python property (with a deleter that refuses), whose accessors the
# generator would otherwise print as static methods.
zavmir_native\.engine\.(Connection|RawConn)\.row_factory$:
    @property
    def row_factory(self) -> object:
        """Stored for sqlite3 compatibility; rows are always Row objects."""
    @row_factory.setter
    def row_factory(self, value: object | None) -> None: ...
    @row_factory.deleter
    def row_factory(self) -> None: ...

# Row comparisons return NotImplemented for other types; typed as object's own comparisons.
zavmir_native\.engine\.Row\.__eq__$:
    def __eq__(self, other: object) -> bool: ...

zavmir_native\.engine\.Row\.__ne__$:
    def __ne__(self, other: object) -> bool: ...
