"""Runs every benchmark and prints each figure next to its same-run baseline.

Python benchmarks are bench/<workload>/bench_*.py modules with a run() that
returns harness.Result values; native ones are the executables in
<build>/bench, which print tab-separated result lines.

    python3 bench/run.py [--build build/release] [--load quiet|loaded|both] [filter]

Where a benchmark measures it, the CPU time of the whole process per
operation (every thread) is printed beside the wall time.
"""
from __future__ import annotations

import argparse
import contextlib
import importlib.util
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from harness import Result, background_load  # noqa: E402


def python_results(selected: str) -> list[Result]:
    results: list[Result] = []
    for path in sorted(HERE.glob("*/bench_*.py")):
        if selected not in str(path.relative_to(HERE)):
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        results.extend(module.run())
    return results


def native_results(build: pathlib.Path, selected: str) -> list[Result]:
    results: list[Result] = []
    for executable in sorted((build / "bench").glob("bench_*")):
        if selected not in executable.name:
            continue
        output = subprocess.run([str(executable)], check=True, capture_output=True, text=True).stdout
        for line in output.splitlines():
            fields = line.split("\t")
            name, unit, figure, baseline_name, baseline = fields[:5]
            # Two more fields, when present: CPU time per operation of each side.
            cpu = (float(fields[5]), float(fields[6])) if len(fields) >= 7 else (None, None)
            results.append(Result(name, unit, float(figure), baseline_name, float(baseline), *cpu))
    return results


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("filter", nargs="?", default="")
    parser.add_argument("--load", choices=["quiet", "loaded", "both"], default="quiet",
                        help="run with the machine quiet, with every processor kept busy by a spinning "
                             "process (started and stopped here), or both")
    options = parser.parse_args()
    build = pathlib.Path(options.build).resolve()
    sys.path.insert(0, str(build / "python"))

    results: list[Result] = []
    for load in (["quiet", "loaded"] if options.load == "both" else [options.load]):
        with background_load() if load == "loaded" else contextlib.nullcontext():
            batch = python_results(options.filter) + native_results(build, options.filter)
        if options.load == "both":
            for result in batch:
                result.name = f"{result.name} [{load}]"
        results.extend(batch)
    width = max((len(result.name) for result in results), default=10)
    base_width = max((len(result.baseline_name) for result in results), default=10)
    print(f"{'benchmark':<{width}}  {'figure':>12}  {'baseline':<{base_width}}  {'baseline fig':>12}  ratio"
          f"  {'cpu/op':>10}  {'base cpu/op':>11}")
    for result in results:
        cpu = "" if result.cpu is None else f"  {result.cpu:>10.2f}  {result.baseline_cpu:>11.2f}"
        print(f"{result.name:<{width}}  {result.figure:>12.2f}  {result.baseline_name:<{base_width}}"
              f"  {result.baseline:>12.2f}  {result.ratio:5.2f}{cpu}  ({result.unit})")


if __name__ == "__main__":
    main()
