#!/usr/bin/env python3
"""Benchmarks of the Python module.

decode: a 1280x720 packet stream (the fixture's six pictures fifty times
over) decoded by the binding with pictures as zero-copy views, against
`tarnel decode --threads 1 -o /dev/null --format yuv` (one instance, as
the binding's iteration decodes) on the same file; repetitions
interleaved, medians compared. --cpu N runs both on that one CPU, away
from the scheduler's moves on a busy machine.

rgb: the same stream decoded with every picture converted by
to_ndarray('rgb24'), the fast default and exact=True, against the same
tool run; repetitions interleaved, medians compared.

check: tarnel.check of that stream on one instance (threads=1) and on the
CPUs the process may use (threads=None); repetitions interleaved, medians
compared.

batch: tarnel.batch.check over copies of that stream on LocalClusters of 1,
2 and 4 worker processes (started before the clock runs); the speed-up is
the one-worker time over the N-worker time.

Usage: PYTHONPATH=build/python python3 bench/python_bench.py [--tool build/tools/tarnel/tarnel] [--cpu N]
       [--only decode|rgb|check|batch ...]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

import tarnel
import tarnel.batch

ROOT = pathlib.Path(__file__).resolve().parent.parent
VIDEO = ROOT / "tests" / "fixtures" / "video" / "mpeg4_1280x720_nob.m4v"


def make_stream(tool, folder, repeats):
    video = folder / "long_1280x720.m4v"
    video.write_bytes(VIDEO.read_bytes() * repeats)
    stream = folder / "long_1280x720.tpk"
    subprocess.run([tool, "pack", "-q", "--video", video, "-o", stream], check=True)
    return stream


def seconds(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def decode_with_binding(path):
    with tarnel.open(path) as stream:
        for _ in stream.pictures(copy=False):
            pass


def decode_to_rgb(path, exact):
    with tarnel.open(path) as stream:
        for picture in stream.pictures(copy=False):
            picture.to_ndarray("rgb24", exact=exact)


def decode_with_tool(tool, stream):
    # One instance, as the binding's iteration decodes by default.
    subprocess.run([tool, "decode", "-q", "--threads", "1", stream, "-o", "/dev/null", "--format", "yuv"], check=True)


def compare_with_tool(tool, stream, repetitions, name, runs):
    """Times the tool's decode and each of `runs` (label: action), interleaved."""
    pictures = tarnel.check(stream)["pictures"]
    times = {"tool": [], **{label: [] for label in runs}}
    for _ in range(repetitions):
        times["tool"].append(seconds(lambda: decode_with_tool(tool, stream)))
        for label, action in runs.items():
            times[label].append(seconds(action))
    tool_rate = pictures / statistics.median(times["tool"])
    figures = ", ".join(f"{label} {pictures / statistics.median(times[label]):.1f}/s "
                        f"(ratio {pictures / statistics.median(times[label]) / tool_rate:.3f})" for label in runs)
    print(f"{name} 1280x720, {pictures} pictures, median of {repetitions}: tool {tool_rate:.1f}/s, {figures}")


def bench_decode(tool, stream, repetitions):
    compare_with_tool(tool, stream, repetitions, "decode", {"binding": lambda: decode_with_binding(stream)})


def bench_rgb(tool, stream, repetitions):
    compare_with_tool(tool, stream, repetitions, "decode + rgb24",
                      {"fast": lambda: decode_to_rgb(stream, False), "exact": lambda: decode_to_rgb(stream, True)})


def bench_check(stream, repetitions):
    times = {1: [], None: []}
    for _ in range(repetitions):
        for threads in times:
            times[threads].append(seconds(lambda: tarnel.check(stream, threads=threads)))
    one, every = statistics.median(times[1]), statistics.median(times[None])
    print(f"check 1280x720, median of {repetitions}: threads=1 {one:.2f} s, threads=None "
          f"({tarnel._tarnel.decoding_threads(0)} instances) {every:.2f} s, speed-up {one / every:.2f}")


def bench_batch(stream, folder, files, repetitions):
    from distributed import Client, LocalCluster

    paths = []
    for i in range(files):
        copy = folder / f"copy{i:02d}.tpk"
        copy.write_bytes(stream.read_bytes())
        paths.append(copy)
    times = {}
    for workers in (1, 2, 4):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            tarnel.batch.check(paths[:workers], client)  # workers import the module
            times[workers] = statistics.median(
                seconds(lambda: tarnel.batch.check(paths, client)) for _ in range(repetitions))
    for workers, elapsed in times.items():
        speedup = times[1] / elapsed
        print(f"batch.check, {files} files, {workers} workers: {elapsed:.2f} s, speed-up {speedup:.2f} "
              f"({speedup / workers:.2f} x workers)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=str(ROOT / "build" / "tools" / "tarnel" / "tarnel"))
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--cpu", type=int, help="the one CPU for the decode and rgb comparisons")
    parser.add_argument("--only", nargs="+", choices=("decode", "rgb", "check", "batch"),
                        default=("decode", "rgb", "check", "batch"))
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        stream = make_stream(options.tool, folder, 50)
        cpus = os.sched_getaffinity(0)
        if options.cpu is not None:
            os.sched_setaffinity(0, {options.cpu})  # the tool inherits it
        if "decode" in options.only:
            bench_decode(options.tool, stream, options.repetitions)
        if "rgb" in options.only:
            bench_rgb(options.tool, stream, options.repetitions)
        os.sched_setaffinity(0, cpus)
        if "check" in options.only:
            bench_check(stream, options.repetitions)
        if "batch" in options.only:
            bench_batch(stream, folder, options.files, max(1, options.repetitions // 3))


if __name__ == "__main__":
    main()
