"""Cost of one call into the module: sum_as_string against divmod, a built-in
function of the same arity, per call."""
from harness import Result, best_per_call

import tarnwick

CALLS = 200_000


def run() -> list[Result]:
    sum_as_string = tarnwick.sum_as_string
    assert sum_as_string(7, 5) == "12" and divmod(7, 5) == (1, 2)

    def ours(calls: int) -> None:
        for _ in range(calls):
            sum_as_string(7, 5)

    def baseline(calls: int) -> None:
        for _ in range(calls):
            divmod(7, 5)

    def ours_keywords(calls: int) -> None:
        for _ in range(calls):
            sum_as_string(a=7, b=5)

    return [
        Result("sum_as_string(7, 5)", "ns/call", best_per_call(ours, CALLS),
               "divmod(7, 5)", best_per_call(baseline, CALLS)),
        Result("sum_as_string(a=7, b=5)", "ns/call", best_per_call(ours_keywords, CALLS),
               "divmod(7, 5)", best_per_call(baseline, CALLS)),
    ]
