"""The folder a server shows: the recordings below it, and nothing else."""

import os
import pathlib

import tarnel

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
        """The recording's start as ISO text, read from its file name with
        start_format (strptime's directives, matching the name's beginning)
        by the rule `tarnel remux --start-from-name` follows; None without a
        format or a match."""
        if not self.start_format:
            return None
        return tarnel.start_from_name(relative.rsplit("/", 1)[-1], self.start_format)
