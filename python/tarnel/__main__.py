"""python3 -m tarnel info|md5 FILE: a thin command line over the module."""

import argparse
import json
import sys

import tarnel


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tarnel", description=__doc__.split(":", 1)[1].strip())
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("info", help="the file's packets and summary as JSON, as `tarnel info --json`").add_argument(
        "file")
    commands.add_parser("md5", help="video and audio md5, as `tarnel decode -o FILE.md5`").add_argument("file")
    options = parser.parse_args(argv)
    try:
        if options.command == "info":
            info = tarnel.open(options.file).info()
            print(json.dumps(info, indent=2))
            if info["summary"]["error"]:
                print(f"python3 -m tarnel: {info['summary']['error']}", file=sys.stderr)
                return 1
        else:
            video, audio = tarnel.md5(options.file)
            print(f"video md5 {video}\naudio md5 {audio}")
    except (ValueError, OSError) as error:
        print(f"python3 -m tarnel: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
