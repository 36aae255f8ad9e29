"""Cost of one method call through the binding layer: a trivial two-argument
method of the test-only Example class, positionally and by keyword, each
against a built-in method of the same shape measured in the same run.

Baselines: dict.get(key, default) for the positional call (a fast-call method
with two arguments that finds nothing) and list.sort(key=None, reverse=False)
on an empty list for the keyword call (a fast-call method that parses two
keyword arguments and does no work)."""
from harness import Result, best_per_call

CALLS = 300_000


def run() -> list[Result]:
    try:
        from tarnwick_testing import Example
    except ImportError:  # the test-only module is built with the tests and benchmarks
        return []
    example = Example()
    table: dict[int, int] = {}
    empty: list[int] = []
    assert example.add(7, 5) == 12 and example.add(a=7, b=5) == 12
    assert table.get(7, 5) == 5 and empty.sort(key=None, reverse=False) is None

    def ours(calls: int) -> None:
        add = example.add
        for _ in range(calls):
            add(7, 5)

    def builtin(calls: int) -> None:
        get = table.get
        for _ in range(calls):
            get(7, 5)

    def ours_keywords(calls: int) -> None:
        add = example.add
        for _ in range(calls):
            add(a=7, b=5)

    def builtin_keywords(calls: int) -> None:
        sort = empty.sort
        for _ in range(calls):
            sort(key=None, reverse=False)

    def ours_attribute(calls: int) -> None:
        for _ in range(calls):
            example.add(7, 5)

    def builtin_attribute(calls: int) -> None:
        for _ in range(calls):
            table.get(7, 5)

    return [
        Result("Example.add(7, 5)", "ns/call", best_per_call(ours, CALLS),
               "dict.get(7, 5)", best_per_call(builtin, CALLS)),
        Result("Example.add(a=7, b=5)", "ns/call", best_per_call(ours_keywords, CALLS),
               "list.sort(key=None, reverse=False)", best_per_call(builtin_keywords, CALLS)),
        Result("example.add(7, 5) with lookup", "ns/call", best_per_call(ours_attribute, CALLS),
               "table.get(7, 5) with lookup", best_per_call(builtin_attribute, CALLS)),
    ]
