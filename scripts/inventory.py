"""Prints zavmir_native's submodules and the members each one registers."""

import zavmir_native


def main() -> None:
    print(f"zavmir_native: {', '.join(zavmir_native.__all__)}")
    for short in zavmir_native.__all__:
        sub = getattr(zavmir_native, short)
        members = getattr(sub, "__all__", [])
        print(f"  {sub.__name__}: {', '.join(members) if members else '(no members yet)'}")


if __name__ == "__main__":
    main()
