"""Shared by the Python benchmarks: their options, the same as the shell
benchmarks' (bench/README.md), and the Release build."""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_options(doc, rounds):
    """--rounds N (BENCH_ROUNDS, default `rounds`), --build-dir DIR
    (BENCH_BUILD_DIR, default build-bench), --no-build (BENCH_NO_BUILD=1) and
    --short (one round); a flag wins over --short, --short over the
    environment. Exits with 2 on a usage error."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--build-dir")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--short", action="store_true")
    a = ap.parse_args()
    if a.rounds is None:
        env = os.environ.get("BENCH_ROUNDS") or str(rounds)
        if not env.isdigit():
            ap.error("BENCH_ROUNDS must be a whole number")
        a.rounds = 1 if a.short else int(env)
    if a.rounds < 1:
        ap.error("rounds must be a whole number >= 1")
    no_build = os.environ.get("BENCH_NO_BUILD") or "0"
    if no_build not in ("0", "1"):
        ap.error("BENCH_NO_BUILD is 0 or 1")
    a.no_build = a.no_build or no_build == "1"
    a.build_dir = os.path.abspath(a.build_dir or os.environ.get("BENCH_BUILD_DIR") or os.path.join(ROOT, "build-bench"))
    return a


def build_release(build_dir):
    """Builds the program in Release into build_dir; on failure prints the log and exits with 1."""
    print(f"== building (Release) in {build_dir}", flush=True)
    r = subprocess.run([os.path.join(ROOT, "scripts", "build.sh"), build_dir, "-DCMAKE_BUILD_TYPE=Release",
                        "-DDEDU_BUILD_TESTS=OFF", "-DDEDU_BUILD_BENCH=ON"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout)
        sys.exit("build failed")
