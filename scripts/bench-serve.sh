#!/usr/bin/env bash
# tarnel serve's transcoding for the browser, on one core (taskset -c
# $CORE, default 1): the pipeline alone (tarnel_serve.transcode, as the
# server runs it), then the same recording fetched whole through the
# server with an empty cache, and four viewers fetching it at once. Builds
# a release tree into build-bench-serve/ (or $BUILD_DIR), makes the clips
# with ffmpeg in it, runs each measurement RUNS times (default 5) and
# prints the best wall times, the speed in multiples of real time and the
# server's overhead: the time until the viewer has the whole MP4 over the
# pipeline alone, and over the time the server's transcode took by its own
# log (which counts reading the recording's headers), in the same run. The
# three measurements take turns, so that a busy moment of the machine falls
# on all of them alike.
set -euo pipefail
# shellcheck source=SCRIPTDIR/bench-common.sh
source "$(dirname "$0")/bench-common.sh"
runs="${RUNS:-5}"
core="${CORE:-1}"

"$root/scripts/setup.sh"
configure_release -DTARNEL_BUILD_BENCH=OFF
cmake --build "$build" -j 4
mkdir -p "$work/recordings"
make_clip "$work/recordings/hd_mulaw.tpk" 1280x720 30 mulaw -c:v libxvid -q:v 4 -g 50 -bf 0
make_clip "$work/recordings/hd_bframes_mp2.tpk" 1280x720 30 mp2 -c:v libxvid -q:v 4 -g 50 -bf 2
make_clip "$work/recordings/cif_mulaw.tpk" 352x288 120 mulaw -c:v libxvid -q:v 4 -g 50 -bf 0

export PYTHONPATH="$build/python" GST_PLUGIN_PATH="$build/gst" TARNEL="$tarnel" WORK="$work" RUNS="$runs" CORE="$core"
taskset -c "$core" /usr/bin/python3 - <<'EOF'
import concurrent.futures, os, pathlib, shutil, subprocess, tempfile, time, urllib.request
import tarnel
from tarnel_serve import transcode

work, runs, core = pathlib.Path(os.environ["WORK"]), int(os.environ["RUNS"]), os.environ["CORE"]

def best(*measures):
    """Each measure's fastest run; the measures take turns."""
    times = [[measure() for measure in measures] for _ in range(runs)]
    return [min(column) for column in zip(*times)]

def direct(path, summary):
    target = pathlib.Path(tempfile.mkdtemp(dir=work)) / "out.mp4"
    began = time.monotonic()
    transcode.transcode(path, target, summary)
    seconds = time.monotonic() - began
    shutil.rmtree(target.parent)
    return seconds

def through_server(name, viewers):
    """(seconds until every viewer has the whole MP4, seconds the server's
    transcode took by its own log)."""
    cache = tempfile.mkdtemp(dir=work)
    server = subprocess.Popen(["taskset", "-c", core, os.environ["TARNEL"], "serve", str(work / "recordings"),
                               "--port", "0", "--cache", cache], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    url = server.stdout.readline().strip() + f"video/{name}.mp4"
    fetch = lambda _: len(urllib.request.urlopen(url, timeout=600).read())
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(viewers) as pool:
        sizes = list(pool.map(fetch, range(viewers)))
    seconds = time.monotonic() - began
    server.terminate()
    log = server.communicate()[1]
    shutil.rmtree(cache)
    assert len(set(sizes)) == 1
    transcoded = [float(line.rsplit(" in ", 1)[1].split()[0]) for line in log.splitlines() if " of video in " in line]
    assert len(transcoded) == 1, log
    return seconds, transcoded[0]

print(f"one core (taskset -c {core}), best of {runs}")
print(f"{'clip':16} {'size':>9} {'length s':>9} {'pipeline s':>11} {'speed':>7} {'server s':>9} {'vs alone':>9} "
      f"{'its transcode s':>16} {'vs it':>7} {'4 viewers s':>12}")
for path in sorted((work / "recordings").glob("*.tpk")):
    summary = tarnel.open(path).info(decode=False)["summary"]
    length = max(summary["sizes"][0]["seconds"], summary["audio"][0]["seconds"])
    alone, (served, inside), (four, _) = best(lambda: direct(path, summary), lambda: through_server(path.name, 1),
                                              lambda: through_server(path.name, 4))
    print(f"{path.stem:16} {summary['width']}x{summary['height']:<4} {length:9.1f} {alone:11.2f} "
          f"{length / alone:6.1f}x {served:9.2f} {100 * (served - alone) / alone:+8.1f}% {inside:16.2f} "
          f"{100 * (served - inside) / inside:+6.1f}% {four:12.2f}")
EOF
