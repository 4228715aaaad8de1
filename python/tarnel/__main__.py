"""python3 -m tarnel info|md5 FILE: a thin command line over the module.

Both read as the tool does: damage is skipped and named on standard error,
in the tool's words. Exit status, as the tool's: 0, 1 when the file cannot
be read or holds no packet, 3 when damage was skipped or video was damaged
inside a packet.
"""

import argparse
import json
import sys

import tarnel


def _damage_skipped(messages):
    """Each damaged range as the tool reports it; the tool's status for skipped damage."""
    for message in messages:
        print(f"python3 -m tarnel: {message}", file=sys.stderr)
    return 3


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tarnel", description=__doc__.split("\n")[0].split(": ", 1)[1])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("info", help="the file's packets and summary as JSON, as `tarnel info --json`").add_argument(
        "file")
    md5 = commands.add_parser("md5", help="the md5 report, byte for byte what `tarnel decode -o FILE.md5` writes (a "
                              "sum per picture size and audio codec)")
    md5.add_argument("file")
    md5.add_argument("--check-video", action="store_true",
                     help="also have libavcodec's error detection look at the video, as `tarnel decode --check-video`")
    options = parser.parse_args(argv)
    try:
        if options.command == "info":
            info = tarnel.open(options.file).info()
            if info["summary"]["packets"] == 0:
                raise tarnel.StreamError(f"{options.file}: holds no packets")
            print(json.dumps(info, indent=2))
            if info["summary"]["error"]:
                print(f"python3 -m tarnel: {info['summary']['error']}", file=sys.stderr)
                return 1
            packets = tarnel.open(options.file).packets()
            for _ in packets:
                pass
            video = (f"{options.file}: {tarnel._tarnel.video_damage_message(packet, tarnel._tarnel.SEEN_BY_THE_DECODER)}"
                     for packet in info["summary"]["video_damaged"])
            messages = [*(range_["message"] for range_ in packets.damage), *video]
            if messages:
                return _damage_skipped(messages)
        else:
            record = tarnel.check(options.file, check_video=options.check_video)
            if record["error"]:
                raise tarnel.StreamError(record["error"])
            print(record["md5"], end="")
            if record["damage"] or record["video_damage"]:
                return _damage_skipped([*record["damage"], *record["video_damage"]])
    except (ValueError, OSError) as error:
        print(f"python3 -m tarnel: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
