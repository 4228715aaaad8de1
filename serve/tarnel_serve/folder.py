"""The folder a server shows: the recordings below it, and nothing else."""

import datetime
import os
import pathlib

RECORDING_SUFFIX = ".tpk"


class Folder:
    """Recordings (.tpk files) below root, named by their path below it with
    '/' separators. A name that leaves the folder in any way (an absolute
    path, '..', a symbolic link leading out) resolves to None."""

    def __init__(self, root, start_format=None):
        self.root = pathlib.Path(os.path.realpath(root))
        self.start_format = start_format

    def resolve(self, relative):
        """The real path of recording `relative`, or None unless it names a
        regular .tpk file inside the folder."""
        if not relative or "\\" in relative or "\0" in relative or relative.startswith("/"):
            return None
        parts = relative.split("/")
        if any(part in ("", ".", "..") for part in parts) or not relative.endswith(RECORDING_SUFFIX):
            return None
        path = pathlib.Path(os.path.realpath(self.root.joinpath(*parts)))
        if not self._inside(path) or not path.is_file():
            return None
        return path

    def _inside(self, path):
        return path == self.root or self.root in path.parents

    def recordings(self):
        """Every recording's name, sorted. A linked file is listed when it
        stays inside the folder; linked folders are not walked (what they
        hold inside the folder is listed where it is)."""
        names = []
        for directory, subdirectories, files in os.walk(self.root, followlinks=False):
            here = pathlib.Path(directory)
            for name in files:
                relative = (here / name).relative_to(self.root).as_posix()
                if name.endswith(RECORDING_SUFFIX) and self.resolve(relative):
                    names.append(relative)
        return sorted(set(names))

    def wall_clock_start(self, relative):
        """The recording's start read from its file name with start_format
        (strptime's directives) as `tarnel remux --start-from-name` reads
        it: the format matches the name's beginning (`cam_%Y%m%dT%H%M%S` for
        `cam_20261223T100006.tpk`). None without a format or a match."""
        if not self.start_format:
            return None
        name = relative.rsplit("/", 1)[-1]
        for end in range(len(name), 0, -1):
            try:
                return datetime.datetime.strptime(name[:end], self.start_format)
            except ValueError:
                continue
        return None
