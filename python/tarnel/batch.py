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


def check(paths, client=None, workers=None, frame=False, start_from_name=None):
    """Records for every path, in the order given.

    client: a dask.distributed Client; without one, a LocalCluster of
    `workers` processes (default: one per CPU) is started and stopped.
    frame=True: a pandas DataFrame instead of a list (needs pandas).
    start_from_name: strptime's directives that read each file's wall-clock
    start from its name, as `tarnel remux --start-from-name` does.
    """
    paths = [os.path.abspath(path) for path in paths]
    if client is None:
        from distributed import Client, LocalCluster

        with LocalCluster(n_workers=workers or os.cpu_count(), threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as local:
            records = _run(local, paths)
    else:
        records = _run(client, paths)
    if start_from_name is not None:
        for record, path in zip(records, paths):
            record["start"] = name_start(path, start_from_name)
    return to_frame(records) if frame else records


def _run(client, paths):
    # Every file is its own task: the same path twice is checked twice.
    futures = client.map(check_file, paths, pure=False)
    return client.gather(futures)


def to_frame(records):
    """The records as a pandas DataFrame, one row per file."""
    import pandas

    return pandas.DataFrame.from_records(records)
