"""The relay's cost, measured against a camera fed by this script.

Delay: each packet is written to the relay's standard input at its due time
(the pace of the file's pictures); an RTSP client in this process
(rtspsrc latency=0 ! rtpmp4vdepay) notes when each picture arrives. The
delay of a picture is its arrival less its packet's write.
CPU: the relay's user and system time over the run, as a share of one core.
Eight streams: eight relays with a client each, at once, all delivering.
Usage: bench_relay.py TARNEL CLIP.tpk [PICTURES-PER-SECOND]  (25 unless given: the clip's own rate)
"""

import hashlib
import os
import statistics
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

TOOL, CLIP = sys.argv[1], sys.argv[2]
RATE = float(sys.argv[3]) if len(sys.argv) > 3 else 25
SECONDS = 20


def packets(path):
    """(bytes, video bytes, due seconds) per packet, paced at RATE pictures a second, as the clip is."""
    data = open(path, "rb").read()
    offset, index, out = 0, 0, []
    while offset + 32 <= len(data):
        length = int.from_bytes(data[offset + 4:offset + 8], "little")
        video_length = int.from_bytes(data[offset + 20:offset + 24], "little")
        lead = data[offset + 25] if data[offset + 25] < 128 else 0
        chunk = int.from_bytes(data[offset + 26:offset + 28], "little")
        video_at = offset + 32 + lead * chunk
        out.append((data[offset:offset + length], data[video_at:video_at + video_length], index / RATE))
        offset += length
        index += 1
    return out


def picture_key(video):
    """The VOP's first bytes: the payloader may add the VOL ahead of it and leave stuffing out."""
    at = video.find(b"\x00\x00\x01\xb6")
    return hashlib.md5(video[at:at + 64]).digest() if at >= 0 else None


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Client:
    """An RTSP client that notes when each picture's bytes arrive."""

    def __init__(self, url):
        self.arrivals = []  # (key, time) in the order the pictures come
        self.pipeline = Gst.parse_launch(
            f"rtspsrc location={url} latency=0 protocols=tcp ! rtpmp4vdepay ! fakesink name=sink signal-handoffs=true "
            "sync=false")
        self.pipeline.get_by_name("sink").connect("handoff", self.arrived)
        self.pipeline.set_state(Gst.State.PLAYING)

    def arrived(self, sink, buffer, pad):
        ok, info = buffer.map(Gst.MapFlags.READ)
        if ok:
            self.arrivals.append((picture_key(bytes(info.data)), time.monotonic()))
            buffer.unmap(info)

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)


def relay_once(stream, port_hint):
    relay = subprocess.Popen([TOOL, "relay", "-", "--rtsp", f"127.0.0.1:0/s{port_hint}"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sent = []  # (key, time) of each packet with video, in order
    # The relay reads the stream's first packets before it serves.
    start = time.monotonic()

    def feed():
        for data, video, due in stream:
            delay = start + due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if video:
                sent.append((picture_key(video), time.monotonic()))
            try:
                relay.stdin.write(data)
                relay.stdin.flush()
            except BrokenPipeError:
                return
        relay.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    url = relay.stdout.readline().decode().strip()
    return relay, feeder, url, sent


def paired_delays(sent, arrivals):
    """The viewer joins late: find where its pictures start among those sent
    (pictures may look alike, so a run of eight must agree), then pair them."""
    keys = [key for key, _ in sent]
    got = [key for key, _ in arrivals]
    for start in range(len(keys)):
        if keys[start:start + 8] == got[:8]:
            return [arrived - sent[start + n][1] for n, (key, arrived) in enumerate(arrivals)
                    if start + n < len(sent) and sent[start + n][0] == key]
    return []


def measure(count):
    stream = [p for p in packets(CLIP) if p[2] < SECONDS]
    runs = [relay_once(stream, n) for n in range(count)]
    clients = [Client(url) for _, _, url, _ in runs]
    cpu_start = [cpu_seconds(relay.pid) for relay, _, _, _ in runs]
    wall_start = time.monotonic()
    for _, feeder, _, _ in runs:
        feeder.join()
    wall = time.monotonic() - wall_start
    time.sleep(0.5)
    results = []
    for (relay, _, _, sent), client, cpu0 in zip(runs, clients, cpu_start):
        cpu = cpu_seconds(relay.pid) - cpu0
        client.stop()
        relay.wait(timeout=10)
        delays = paired_delays(sent, client.arrivals)
        results.append((delays, cpu / wall))
    return results


def main():
    Gst.init(None)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    print(f"clip: {CLIP}, {SECONDS} s of 1280x720 at {RATE:g} fps, relayed from standard input")
    for count in (1, 8):
        results = measure(count)
        for n, (delays, share) in enumerate(results):
            if not delays:
                print(f"{count} streams, stream {n}: no picture arrived")
                continue
            ms = sorted(d * 1000 for d in delays)
            print(f"{count} streams, stream {n}: {len(ms)} pictures, delay median {statistics.median(ms):.1f} ms, "
                  f"95th {ms[int(len(ms) * 0.95)]:.1f} ms, max {ms[-1]:.1f} ms, first picture {delays[0] * 1000:.1f} ms; "
                  f"relay CPU {share * 100:.1f} % of one core")
    loop.quit()


main()
