"""Checks that no test of a source named SINGLE_THREADED starts a thread.

The ThreadSanitizer tree leaves those sources out, since a test on one thread
gives the sanitizer no race to find. A test added to one of them that starts
threads fails here, in the ordinary build, until its source leaves the list
and so comes back under the sanitizer.

    check.py <thread counter library> <test executable> <source>... [-- <executable> <source>...]...
"""
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys
import tempfile


def groups(arguments):
    """(executable, its sources) for each group of arguments, groups ended by `--`."""
    group = []
    for argument in [*arguments, "--"]:
        if argument != "--":
            group.append(argument)
        elif group:
            yield os.path.abspath(group[0]), set(group[1:])
            group = []


def tests_of(executable, sources, scratch):
    listing = pathlib.Path(scratch) / (pathlib.Path(executable).name + ".json")
    subprocess.run([executable, "--gtest_list_tests", f"--gtest_output=json:{listing}"],
                   check=True, stdout=subprocess.DEVNULL)
    for suite in json.loads(listing.read_text())["testsuites"]:
        for test in suite["testsuite"]:
            source = pathlib.Path(test["file"]).name
            if source in sources:
                yield f"{suite['name']}.{test['name']}", source


def threads_started(counter, executable, test, scratch):
    count_file = pathlib.Path(scratch) / f"{pathlib.Path(executable).name}.{test.replace('/', '_')}.count"
    environment = dict(os.environ, LD_PRELOAD=counter, TARNWICK_THREAD_COUNT_FILE=str(count_file))
    run = subprocess.run([executable, f"--gtest_filter={test}"], env=environment, capture_output=True, text=True,
                         cwd=pathlib.Path(executable).parent)
    if run.returncode != 0:
        return None, run.stdout[-2000:] + run.stderr[-2000:]
    counts = [int(line) for line in count_file.read_text().split()] if count_file.exists() else []
    return max(counts, default=0), ""


def main():
    counter, *rest = sys.argv[1:]
    counter = os.path.abspath(counter)
    failures = []
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        checks = {}
        # A source with no test of its own (a helper) has nothing to check.
        for executable, sources in groups(rest):
            for test, source in tests_of(executable, sources, scratch):
                checks[pool.submit(threads_started, counter, executable, test, scratch)] = (executable, test, source)
        for future, (executable, test, source) in checks.items():
            started, output = future.result()
            name = pathlib.Path(executable).name
            if started is None:
                failures.append(f"{name} {test} failed:\n{output}")
            elif started > 0:
                failures.append(f"{name} {test} ({source}) starts {started} thread(s): take {source} out of "
                                f"SINGLE_THREADED, so that the ThreadSanitizer tree builds it")
    for failure in failures:
        print(failure)
    print(f"{len(checks)} tests of single-threaded sources checked, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
