"""tarnel serve DIR: the recordings below DIR in the web browser."""

import argparse
import asyncio
import ipaddress
import os
import pathlib
import signal
import socket
import sys

DEFAULT_CACHE_MEGABYTES = 2048


def default_cache():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tarnel", "serve")


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="tarnel serve",
        description="Shows the packet stream files (.tpk) below DIR in the web browser: a list, and for each "
                    "recording a player with its timeline, exact pictures, health and export.",
        epilog="It prints its address (http://HOST:PORT/) when it is ready and serves until interrupted. "
               "Only files below DIR are served; every other path is 404. Exit status: 0 after an "
               "interrupt, 1 when it cannot start, 2 usage error.")
    parser.add_argument("folder", metavar="DIR", help="the folder of recordings")
    parser.add_argument("--host", default="127.0.0.1",
                        help="the address to listen on (default 127.0.0.1; another than a loopback address "
                             "shows the recordings to the network, and is warned about)")
    parser.add_argument("--port", type=int, default=8080, help="the port (default 8080; 0 takes a free one)")
    parser.add_argument("--start-from-name", metavar="FORMAT",
                        help="read each recording's wall-clock start from its file name with strptime's "
                             "directives, as tarnel remux does, e.g. cam_%%Y%%m%%dT%%H%%M%%S")
    parser.add_argument("--cache", metavar="CACHEDIR", default=default_cache(),
                        help="where transcodes and exports are kept (default $XDG_CACHE_HOME/tarnel/serve)")
    parser.add_argument("--cache-size", metavar="MB", type=float, default=DEFAULT_CACHE_MEGABYTES,
                        help=f"the transcodes' size limit in megabytes (default {DEFAULT_CACHE_MEGABYTES})")
    options = parser.parse_args(argv)
    if not 0 <= options.port <= 65535:
        parser.error(f"--port {options.port} is not a port number")
    if not os.path.isdir(options.folder):
        parser.error(f"{options.folder} is not a folder")
    return options


def is_loopback(host):
    """Whether every address the host name stands for is a loopback one."""
    try:
        addresses = {entry[4][0] for entry in socket.getaddrinfo(host, None)}
    except socket.gaierror:
        return False
    def loopback(address):
        ip = ipaddress.ip_address(address.split("%")[0])
        mapped = getattr(ip, "ipv4_mapped", None)  # ::ffff:127.0.0.1 is 127.0.0.1
        return (mapped or ip).is_loopback

    return bool(addresses) and all(loopback(address) for address in addresses)


def tool_path():
    """The tarnel program that runs remux for exports: the one that started
    this server, else the one on the PATH."""
    return os.environ.get("TARNEL_TOOL") or "tarnel"


async def serve(options):
    from aiohttp import web

    from .app import application
    from .export import Exports
    from .folder import Folder
    from .transcode import TranscodeCache

    cache_folder = pathlib.Path(options.cache)
    transcodes = TranscodeCache(cache_folder / "video", int(options.cache_size * 1024 * 1024))
    app = application(Folder(options.folder, options.start_from_name), transcodes,
                      Exports(cache_folder / "exports", tool_path(), options.start_from_name))
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, options.host, options.port)
    await site.start()
    port = runner.addresses[0][1]
    host = f"[{options.host}]" if ":" in options.host else options.host
    print(f"http://{host}:{port}/", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signal_number, stop.set)
    try:
        await stop.wait()
    finally:
        transcodes.stop()
        await runner.cleanup()


def main(argv=None):
    options = parse(argv)  # --help needs none of the libraries imported below
    from .transcode import missing_elements
    if not is_loopback(options.host):
        print(f"tarnel serve: warning: {options.host} is not a loopback address: anyone who can reach it "
              "sees the recordings", file=sys.stderr)
    missing = missing_elements()
    if missing:
        print("tarnel serve: warning: GStreamer lacks " +
              ", ".join(f"{name} ({package})" for name, package in missing.items()) +
              ": the browser's video cannot be made; pictures, the timeline and exports work", file=sys.stderr)
    try:
        asyncio.run(serve(options))
    except OSError as error:
        print(f"tarnel serve: {error}", file=sys.stderr)
        return 1
    return 0
