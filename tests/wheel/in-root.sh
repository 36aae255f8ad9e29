# Run by scripts/wheel-smoke inside a minimal root, in the environment of a
# fresh login and with nothing of ours but /work:
#   sh /work/in-root.sh WHEEL MACHINE
set -eu
wheel=$1 machine=$2
now() { date +%s%N; }
# The root's own interpreter first: its machine, glibc and version.
python3 /work/machine.py "$machine"
python3 -m venv /work/venv
began=$(now)
/work/venv/bin/python -m pip install -q --no-index --no-cache-dir --disable-pip-version-check "/work/$wheel"
echo "wheel-smoke: install $(( ($(now) - began) / 1000000 )) ms"
# A fresh interpreter each time; the first is the first import ever of the
# installed files. Wall time, and the processor time that a busy machine
# (CI beside other jobs) inflates less.
for run in 1 2 3 4 5 6; do
  /work/venv/bin/python -c '
import resource, time
def used():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
wall, processor = time.perf_counter(), used()
import tarnwick
print(f"{(time.perf_counter() - wall) * 1000:.1f}/{(used() - processor) * 1000:.1f}")'
done > /work/imports
echo "wheel-smoke: import tarnwick, wall/processor ms (the first, then five more): $(tr '\n' ' ' < /work/imports)"
TARNWICK_SMOKE_MACHINE=$machine /work/venv/bin/python /work/smoke.py
# No CA store at all on the system: https fails and says what to set.
rm -rf /etc/ssl/certs /usr/share/ca-certificates /etc/ssl/cert.pem
/work/venv/bin/python /work/smoke.py no-trust-store
