"""Dataset: what it records and pickles, one load per process, and the errors for a missing or changed file."""

from __future__ import annotations

import hashlib
import os
import pickle
import socket
from pathlib import Path

import pytest

from zevrin_routeowl import Dataset, DatasetChangedError
from zevrin_routeowl.dataset import FileStamp

from conftest import in_child, tsv_line

NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"


@pytest.fixture
def files(write_file):
    """A dataset of one IPv4 and one IPv6 range, AS 64501."""
    return (write_file("v4.tsv", tsv_line("198.51.100.0", "198.51.100.255", "64501")),
            write_file("v6.tsv", tsv_line("2001:db8::", "2001:db8::ffff", "64501")))


@pytest.fixture
def other_files(write_file):
    """Another dataset over the same ranges, AS 64502."""
    return (write_file("w4.tsv", tsv_line("198.51.100.0", "198.51.100.255", "64502")),
            write_file("w6.tsv", tsv_line("2001:db8::", "2001:db8::ffff", "64502")))


def test_records_paths_and_stamps_and_pickles_as_them(files, monkeypatch):
    monkeypatch.chdir(Path(files[0]).parent)
    dataset = Dataset("v4.tsv", Path("v6.tsv"))
    assert (dataset.ipv4file, dataset.ipv6file) == files
    for path, stamp in zip(files, (dataset.ipv4stamp, dataset.ipv6stamp)):
        content = Path(path).read_bytes()
        assert stamp == FileStamp(len(content), hashlib.sha256(content).hexdigest())
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(dataset, protocol))
        assert again == dataset and hash(again) == hash(dataset)


def open_and_pickle(v4, v6):
    import pickle

    from zevrin_routeowl import Dataset

    owl = Dataset(v4, v6).open()
    try:
        pickle.dumps(owl)
    except TypeError as error:
        return owl.lookup(b"198.51.100.7"), str(error)


def test_opened_routeowl_still_refuses_pickling(files):
    assert in_child(open_and_pickle, *files).result == ((b"64501", b"EXAMPLE"), NO_REDUCE)


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
@pytest.mark.parametrize(("kind", "error"), [("missing", FileNotFoundError), ("directory", IsADirectoryError),
                                             ("empty", ValueError), ("fifo", ValueError), ("device", ValueError),
                                             ("socket", ValueError)])
def test_missing_empty_or_odd_file_is_named_when_made(files, tmp_path, family, kind, error):
    bad = tmp_path / "bad.tsv"
    if kind == "directory":
        bad.mkdir()
    elif kind == "empty":
        bad.touch()
    elif kind == "fifo":  # with no writer: opening it to read would block
        os.mkfifo(bad)
    elif kind == "device":  # never ends: hashing it would never return
        bad = Path("/dev/zero")
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(str(bad))  # the name stays in the directory after the close
    paths = (str(bad), files[1]) if family == "ipv4" else (files[0], str(bad))
    with pytest.raises(error) as info:
        Dataset(*paths)
    if kind == "empty":
        assert str(info.value) == f"the {family} dataset file {str(bad)!r} is empty"
    elif error is ValueError:
        what = {"fifo": "a FIFO or pipe", "device": "a character device", "socket": "a socket"}[kind]
        assert str(info.value) == f"the {family} dataset file {str(bad)!r} is not a regular file ({what})"
    else:
        assert info.value.filename == str(bad)
        assert f"{family} dataset file" in str(info.value)


def change(path: Path, how: str) -> None:
    """Make the file at path differ from what it was in one of the ways a dataset file changes."""
    content = path.read_bytes()
    if how == "same size":
        path.write_bytes(content.replace(b"6450", b"6459"))
    elif how == "line added":
        path.write_bytes(content + content)
    elif how == "replaced":
        fresh = path.with_suffix(".new")
        fresh.write_bytes(content.replace(b"EXAMPLE", b"ELPMAXE"))
        fresh.rename(path)
    elif how == "removed":
        path.unlink()


def open_pickled(pickled):
    import pickle

    from zevrin_routeowl.dataset import process_loads

    try:
        pickle.loads(pickled).open()
    except (OSError, ValueError) as error:
        return type(error).__name__, str(error), process_loads()


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
@pytest.mark.parametrize("how", ["same size", "line added", "replaced", "removed"])
def test_changed_file_is_named_on_the_driver_and_on_a_worker(files, family, how):
    changed = files[0] if family == "ipv4" else files[1]
    dataset = Dataset(*files)
    change(Path(changed), how)
    with pytest.raises((FileNotFoundError, DatasetChangedError)) as info:
        dataset.check()
    if how == "removed":
        assert type(info.value) is FileNotFoundError and info.value.filename == changed
        assert f"no {family} dataset file" in str(info.value)
    else:
        assert type(info.value) is DatasetChangedError
        assert str(info.value).startswith(
            f"the {family} dataset file {changed!r} is not the one the Dataset was made from")
    on_worker = in_child(open_pickled, pickle.dumps(dataset)).result
    assert on_worker == (type(info.value).__name__, str(info.value), 0)


def open_from_threads(v4, v6):
    import threading

    from zevrin_routeowl import Dataset
    from zevrin_routeowl.dataset import process_loads

    dataset = Dataset(v4, v6)
    start = threading.Barrier(8)
    owls = []

    def run():
        start.wait()
        owls.append(Dataset(v4, v6).open())

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    owls.append(dataset.open())
    return process_loads(), process_loads(dataset), len({id(o) for o in owls}), owls[0].lookup(b"2001:db8::1")


def test_opens_once_per_process_with_no_report_on_stdout(files):
    child = in_child(open_from_threads, *files)
    assert child.result == (1, 1, 1, (b"64501", b"EXAMPLE"))
    assert (child.stdout, child.stderr) == (b"", b"")


def switch_while_in_use(first, second):
    import threading
    import time

    from zevrin_routeowl import Dataset
    from zevrin_routeowl.dataset import process_loads

    a, b = Dataset(*first), Dataset(*second)
    address = b"198.51.100.7"
    switched = threading.Thread(target=b.open)
    with a._using() as owl:
        switched.start()
        time.sleep(0.2)  # the other open has had time to start; it must still be waiting
        during = owl.lookup(address)
    switched.join()
    after = owl.lookup(address)
    a.open()
    return during, after, owl.lookup(address), process_loads(a), process_loads(b)


def test_another_dataset_waits_for_users_then_replaces_the_tables(files, other_files):
    during, after, again, loads_a, loads_b = in_child(switch_while_in_use, files, other_files).result
    assert (during[0], after[0], again[0]) == (b"64501", b"64502", b"64501")
    assert (loads_a, loads_b) == (2, 1)


def fork_after_open(v4, v6):
    import os

    from zevrin_routeowl import Dataset
    from zevrin_routeowl.dataset import process_loads

    dataset = Dataset(v4, v6)
    dataset.open()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        answer = dataset.open().lookup(b"198.51.100.7")
        os.write(write, repr((process_loads(), answer)).encode())
        os._exit(0)
    os.close(write)
    seen = os.read(read, 1000).decode()
    os.waitpid(pid, 0)
    return process_loads(), seen


def test_forked_child_answers_from_inherited_tables_without_loading(files):
    loads, seen = in_child(fork_after_open, *files).result
    assert (loads, seen) == (1, repr((0, (b"64501", b"EXAMPLE"))))


def construct_after_open(first, second):
    from zevrin_routeowl import Dataset, RouteOwl
    from zevrin_routeowl.dataset import process_loads

    dataset = Dataset(*first)
    dataset.open()
    RouteOwl(*second)
    return dataset.open().lookup(b"198.51.100.7"), process_loads(dataset)


def test_open_loads_again_after_a_construction_replaced_the_tables(files, other_files):
    assert in_child(construct_after_open, files, other_files).result == ((b"64501", b"EXAMPLE"), 2)
