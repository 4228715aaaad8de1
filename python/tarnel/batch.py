"""Many packet stream files checked at once on a Dask cluster.

    import tarnel.batch
    records = tarnel.batch.check(paths)                      # a LocalCluster of processes
    records = tarnel.batch.check(paths, client=Client("tcp://scheduler:8786"))

Each record is what tarnel.check gives for one file; with
start_from_name="cam_%Y%m%dT%H%M%S" it also carries "start", the wall-clock
start the file's name gives (ISO text, None when the name does not match). The workers open the
files themselves, by the absolute paths the client gives them, so every
worker must see each file under that same path: a shared file system (NFS,
CephFS) or an object store mounted as one (s3fs, gcsfuse), mounted alike on
every machine.
"""

import os

from ._container import check as check_file
from ._container import start_from_name as name_start

LONG_FILE_BYTES = 256 << 20


def allowed_cpus():
    """The CPUs this process may run on (its affinity mask), as tarnel.check's default threads."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity masks on this system
        return os.cpu_count() or 1


def check(paths, client=None, workers=None, frame=False, start_from_name=None, long_file=LONG_FILE_BYTES,
          threads=1):
    """Records for every path, in the order given.

    client: a dask.distributed Client; without one, a LocalCluster of
    `workers` processes (default: one per CPU this process may use,
    os.sched_getaffinity) is started and stopped.
    long_file: files of at least this many bytes go first, each decoded on
    `threads` instances of the worker that takes it, as tarnel.check(threads=)
    decodes (None: all its CPUs, in parts cut at I-VOPs; the default, 1, one
    instance, exact on every file); the others take one CPU each.
    frame=True: a pandas DataFrame instead of a list (needs pandas).
    start_from_name: strptime's directives that read each file's wall-clock
    start from its name, as `tarnel remux --start-from-name` does.
    """
    paths = [os.path.abspath(path) for path in paths]
    if client is None:
        from distributed import Client, LocalCluster

        with LocalCluster(n_workers=workers or allowed_cpus(), threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as local:
            records = _run(local, paths, long_file, threads)
    else:
        records = _run(client, paths, long_file, threads)
    if start_from_name is not None:
        for record, path in zip(records, paths):
            record["start"] = name_start(path, start_from_name)
    return to_frame(records) if frame else records


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0  # the check says why it cannot be read


def _run(client, paths, long_file, threads):
    # Every file is its own task: the same path twice is checked twice.
    long = [_size(path) >= long_file for path in paths]
    futures = [client.submit(check_file, path, threads=threads if is_long else 1, pure=False,
                             priority=1 if is_long else 0)
               for path, is_long in zip(paths, long)]
    return client.gather(futures)


def to_frame(records):
    """The records as a pandas DataFrame, one row per file."""
    import pandas

    return pandas.DataFrame.from_records(records)
