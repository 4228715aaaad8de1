"""python3 -m tarnel info|md5 FILE: a thin command line over the module.

Both read as the tool does: damage is skipped and named on standard error.
Exit status, as the tool's: 0, 1 when the file cannot be read or holds no
packet, 3 when damage was skipped.
"""

import argparse
import json
import sys

import tarnel


def _damage_skipped(file, ranges, first_packet):
    print(f"python3 -m tarnel: {file}: {ranges} damaged ranges skipped, the first before packet {first_packet}",
          file=sys.stderr)
    return 3


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tarnel", description=__doc__.split("\n")[0].split(": ", 1)[1])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("info", help="the file's packets and summary as JSON, as `tarnel info --json`").add_argument(
        "file")
    commands.add_parser("md5", help="video and audio md5, as `tarnel decode -o FILE.md5`").add_argument("file")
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
            damage = info["summary"]["damage"]
            if damage:
                return _damage_skipped(options.file, len(damage), damage[0]["next_packet"])
        else:
            record = tarnel.check(options.file)
            if record["error"]:
                raise tarnel.StreamError(record["error"])
            for kind in ("video", "audio"):
                checksum = record[f"{kind}_md5"]
                print(f"{kind} md5 {checksum}" if checksum else f"no {kind}")
            if record["damaged"]:
                return _damage_skipped(options.file, record["damaged"], record["first_damaged_packet"])
    except (ValueError, OSError) as error:
        print(f"python3 -m tarnel: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
