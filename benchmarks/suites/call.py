"""Cost of one Python-to-native call, the floor under every API of the module."""

from benchmarks.harness import Case


def _python_answer():
    return 42


def cases() -> list[Case]:
    import zavmir_native

    # Every callable is zero-argument and called directly, so the timing is the call itself.
    return [
        Case("graph.answer()", zavmir_native.graph.answer,
             {"builtin int()": int, "python def": _python_answer}),
    ]
