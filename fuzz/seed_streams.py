#!/usr/bin/env python3
"""Seeds for the fuzzers of the front ends, written by make_corpora.sh:
packet streams with odd picture sizes, size and audio codec changes, and
damage, made from the committed samples and fixtures.

    seed_streams.py ROOT CORPUS_FOLDER...
"""

import os
import struct
import sys

HEADER_BYTES = 32
VOL_CODES = range(0x20, 0x30)


def packets(path, count=None):
    """The packets of a well-framed packet stream file, in order."""
    data = open(path, "rb").read()
    result, at = [], 0
    while at + HEADER_BYTES <= len(data) and (count is None or len(result) < count):
        length = struct.unpack_from("<i", data, at + 4)[0]
        result.append(data[at:at + length])
        at += length
    return result


def video_packets(m4v, sizes, count):
    """The first pictures of an elementary stream, one video-only packet each."""
    data = open(m4v, "rb").read()
    result, at = [], 0
    for index, line in enumerate(open(sizes).read().split()[:count]):
        video = data[at:at + int(line)]
        at += int(line)
        header = bytearray(HEADER_BYTES)
        struct.pack_into("<iiIi", header, 4, HEADER_BYTES + len(video), 0, 0, len(video))
        struct.pack_into("<I", header, 16, index)
        result.append(bytes(header) + video)
    return result


class Bits:
    def __init__(self, data, at):
        self.data, self.bit = data, at * 8

    def read(self, count):
        value = 0
        for _ in range(count):
            value = value << 1 | (self.data[self.bit // 8] >> (7 - self.bit % 8)) & 1
            self.bit += 1
        return value

    def write(self, count, value):
        for shift in range(count - 1, -1, -1):
            mask = 0x80 >> (self.bit % 8)
            if value >> shift & 1:
                self.data[self.bit // 8] |= mask
            else:
                self.data[self.bit // 8] &= ~mask
            self.bit += 1


def with_picture_size(packet, width, height):
    """The packet with the width and height of every VOL header in it changed."""
    packet = bytearray(packet)
    leading, chunk_size = struct.unpack_from("<bH", packet, 25)
    video = HEADER_BYTES + leading * chunk_size
    end = video + struct.unpack_from("<i", packet, 20)[0]
    for at in range(video, end - 4):
        if packet[at:at + 3] != b"\0\0\1" or packet[at + 3] not in VOL_CODES:
            continue
        bits = Bits(packet, at + 4)
        bits.read(9)
        if bits.read(1):
            bits.read(7)
        if bits.read(4) == 15:
            bits.read(16)
        if bits.read(1):
            bits.read(3)
            if bits.read(1):
                bits.read(79)
        shape = bits.read(2)
        if shape != 0:
            continue
        bits.read(1)
        resolution = bits.read(16)
        bits.read(1)
        if bits.read(1):
            bits.read(max(1, (resolution - 1).bit_length()))
        bits.read(1)
        bits.write(13, width)
        bits.read(1)
        bits.write(13, height)
    return bytes(packet)


def main():
    root, folders = sys.argv[1], sys.argv[2:]
    samples = os.path.join(root, "samples")
    video = os.path.join(root, "tests", "fixtures", "video")
    mulaw = packets(os.path.join(samples, "sample_352x288_mulaw.tpk"), 8)
    mp2 = packets(os.path.join(samples, "sample_352x288_mp2.tpk"), 8)
    g721 = packets(os.path.join(samples, "sample_352x288_g721.tpk"), 8)
    large = video_packets(os.path.join(video, "xvid_1280x720.m4v"), os.path.join(video, "xvid_1280x720.sizes"), 1)
    small = video_packets(os.path.join(video, "mpeg4_176x144_vfr.m4v"), os.path.join(video, "mpeg4_176x144_vfr.sizes"), 4)
    both = b"".join(mulaw)

    # The same macroblocks under another size: odd ones, and the smallest.
    seeds = {
        "odd_351x287": b"".join(with_picture_size(p, 351, 287) for p in mulaw),
        "odd_1x1": b"".join(with_picture_size(p, 1, 1) for p in mulaw[:4]),
        "odd_8191x1": b"".join(with_picture_size(p, 8191, 1) for p in mulaw[:3]),
        # A size change each way, and back.
        "sizes_352x288_1280x720": b"".join(mulaw[:4] + large + mulaw[:3]),
        "sizes_176x144_344x280": b"".join(small + [with_picture_size(p, 344, 280) for p in g721[:4]]),
        # The audio codec changes, and changes back.
        "codecs_mulaw_mp2_g721": b"".join(mulaw[:3] + mp2[:3] + g721[:3]),
        # Damage: zeros over a stretch, junk between packets, a cut start.
        "zeroed": both[:3000] + bytes(2500) + both[5500:],
        "junk_between": b"".join(p + (bytes(range(i * 37, i * 37 + 50)) if i in (1, 4) else b"")
                                 for i, p in enumerate(mulaw)),
        "cut_inside_first": both[len(mulaw[0]) // 2:],
    }
    for folder in folders:
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as seed:
                seed.write(data)


if __name__ == "__main__":
    main()
