"""Whole worker runs against servers that misbehave in obvious ways, and against a part file that
cannot be written: each fails the run with the right text and log line, and leaves no part file
and nothing new at the failed entry's place (the player's old file stays byte for byte)."""
import os
import re
from pathlib import Path

import pytest

import harness
from harness import files_under, log_lines, manifest_for, pattern_bytes
from harness.texts import DOWNLOAD_ERROR, MANIFEST_ERROR, WRITE_ERROR

FILES = {"one.bin": pattern_bytes(1000), "sub/two.bin": pattern_bytes(90000)}
OLD_TWO = b"the player's old two"


def run_in(probe, base_url, work_dir):
    install_dir, logs = work_dir / "game", work_dir / "logs"
    logs.mkdir(exist_ok=True)
    return probe.run(base_url, install_dir, logs), install_dir, log_lines(logs)


@pytest.mark.parametrize("fault, listed, error, last_line", [
    ({"content_encoding": "gzip"}, 90000, DOWNLOAD_ERROR, "content encoding gzip refused sub/two.bin"),
    ({"content_encoding": "br"}, 90000, DOWNLOAD_ERROR, "content encoding br refused sub/two.bin"),
    ({"endless": "chunked"}, 90000, DOWNLOAD_ERROR, "too long sub/two.bin"),
    ({"endless": "close"}, 90000, DOWNLOAD_ERROR, "too long sub/two.bin"),
    ({"chunked": True}, 89999, DOWNLOAD_ERROR, "too long sub/two.bin"),
    # The listed size binds whatever the framing: a Content-Length other than it fails before
    # the part file is made, a longer one as too long.
    ({}, 1000, DOWNLOAD_ERROR, "too long sub/two.bin"),
    ({}, 90001, DOWNLOAD_ERROR, "download failed sub/two.bin"),
    ({"announce_length": 40 * 10 ** 9}, 1000, DOWNLOAD_ERROR, "too long sub/two.bin"),
    ({"announce_length": 10 ** 15}, 10 ** 15, WRITE_ERROR,
     re.compile(r"not enough space sub/two\.bin length=1000000000000000 free=\d+")),
    # Every Content-Encoding counts, not only the first.
    ({"headers": [["Content-Encoding", "identity"], ["Content-Encoding", "gzip"]]}, 90000, DOWNLOAD_ERROR,
     "content encoding gzip refused sub/two.bin"),
    ({"headers": [["Content-Encoding", "gzip"], ["Content-Encoding", "identity"]]}, 90000, DOWNLOAD_ERROR,
     "content encoding gzip refused sub/two.bin"),
    # What the server says goes into the log cut short.
    ({"content_encoding": "x" * 5000}, 90000, DOWNLOAD_ERROR, f"content encoding {'x' * 200}... refused sub/two.bin"),
], ids=["gzip", "br", "endless-chunked", "endless-unframed", "chunked-one-byte-over", "longer-than-listed",
        "shorter-than-listed", "announced-40GB-listed-1000", "huge-content-length", "second-encoding",
        "first-of-two-encodings", "long-encoding-cut-in-the-log"])
def test_hostile_answer_fails_the_entry_and_leaves_the_old_file(probe, fault_server, work_dir, fault, listed, error,
                                                                 last_line):
    fault_server.publish(FILES, manifest=f"one.bin|1000\nsub/two.bin|{listed}\n")
    fault_server.set_faults({"sub/two.bin": fault})
    install_dir = work_dir / "game"
    (install_dir / "sub").mkdir(parents=True)
    (install_dir / "sub" / "two.bin").write_bytes(OLD_TWO)

    result, _, log = run_in(probe, fault_server.base_url, work_dir)
    assert (result["result"], result["errorText"]) == ("Failed", error + "sub/two.bin")
    assert files_under(install_dir) == {"one.bin": FILES["one.bin"], "sub/two.bin": OLD_TWO}
    after = log[log.index(f"[2/2] sub/two.bin ({listed})") + 1:]
    # None of these is retried; a failed download says why on the line after.
    if isinstance(last_line, str):
        assert after[0] == last_line
    else:
        assert last_line.fullmatch(after[0]), after[0]
    assert len(after) == (2 if after[0].startswith("download failed") else 1), log
    if len(after) == 2:
        assert after[1] == f"reason: status 200, announced 90000, received 0"
    # Progress counts only what reached the disk: never past the listed size plus one read.
    assert result["downloadedBytes"] <= 1000 + listed + 65536


@pytest.mark.parametrize("blocker, error_code", [
    ("folder-is-a-file", 3),   # ERROR_PATH_NOT_FOUND: "sub" is a file, so "sub\two.bin.part" has no folder
    ("part-is-a-folder", 5),   # ERROR_ACCESS_DENIED: a directory stands where the part file goes
])
def test_part_file_that_cannot_be_created_is_a_write_error(probe, fault_server, work_dir, blocker, error_code):
    fault_server.publish(FILES)
    install_dir = work_dir / "game"
    install_dir.mkdir()
    if blocker == "folder-is-a-file":
        (install_dir / "sub").write_bytes(b"a file named like the folder")
    else:
        (install_dir / "sub" / "two.bin.part").mkdir(parents=True)
    before = files_under(install_dir)

    result, _, log = run_in(probe, fault_server.base_url, work_dir)
    assert (result["result"], result["errorText"]) == ("Failed", WRITE_ERROR + "sub/two.bin")
    part = harness.windows_path(install_dir) + "\\sub\\two.bin.part"
    assert log[-1] == f"CreateFileW failed {part} err={error_code}"
    assert files_under(install_dir) == {**before, "one.bin": FILES["one.bin"]}
    assert not (install_dir / "sub" / "two.bin").exists()


def test_request_path_names_exactly_the_listed_file(probe, dist, work_dir):
    # Names that a plain concatenation would turn into another file or a fragment ('?' cannot be
    # in a Windows file name; the escaping table of the unit tests has it).
    files = {"a%20b.txt": b"percent twenty", "100%.txt": b"hundred", "x#y.txt": b"hash", "a b.txt": b"space",
             "semi;colon&plus+.txt": b"signs", "dir/Город.map": b"city"}
    dist.publish(files)
    result, install_dir, _ = run_in(probe, dist.base_url, work_dir)
    assert result["result"] == "Succeeded"
    assert files_under(install_dir) == files
    targets = [target for _, target, status in dist.requests() if status == 200]
    assert targets == [harness.BASE_PATH + t for t in [
        "manifest.txt", "a%2520b.txt", "100%25.txt", "x%23y.txt", "a%20b.txt", "semi%3Bcolon%26plus%2B.txt",
        "dir/%D0%93%D0%BE%D1%80%D0%BE%D0%B4.map"]]


@pytest.mark.parametrize("short", [1, 0], ids=["one-byte-short", "exactly-at-the-length"])
@pytest.mark.parametrize("target", ["file", "manifest"])
def test_clean_close_at_the_announced_length_boundary(probe, fault_server, work_dir, target, short):
    # WinHTTP ends a body closed early as if it were whole; only the count of bytes tells.
    manifest = manifest_for(FILES)
    fault_server.publish(FILES, manifest=manifest)
    cut_path, length = ("sub/two.bin", len(FILES["sub/two.bin"])) if target == "file" else (
        "manifest.txt", len(manifest.encode()))
    # Said in a header too, so that no later request of the run tries the closed connection again.
    fault_server.set_faults({cut_path: {"close_after": length - short, "headers": [["Connection", "close"]]}})

    result, install_dir, log = run_in(probe, fault_server.base_url, work_dir)
    if not short:
        assert result["result"] == "Succeeded", result
        assert files_under(install_dir) == FILES
    elif target == "file":
        # A body closed early is retried (the server ignores ranges: each try starts again), then fails.
        assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "sub/two.bin")
        assert [line for line in log if line.startswith("retry ")] == [
            f"retry sub/two.bin in {n} s: closed early after {length - short} bytes" for n in (1, 2, 4, 8)]
        assert log[-2:] == ["download failed sub/two.bin",
                            f"reason: status 200, announced {length}, received {length - short}"]
        assert files_under(install_dir) == {"one.bin": FILES["one.bin"]}
    else:
        assert (result["result"], result["errorText"]) == ("Failed", MANIFEST_ERROR)
        assert log[1:] == [f"retry manifest.txt in {n} s: closed early after {length - short} bytes" for n in (1, 2, 4, 8)] + [
            "manifest fetch failed"]
        assert not install_dir.exists()


def test_stale_part_file_counts_as_free_space(probe, fault_server, work_dir):
    # A killed download left a huge part file (sparse here: it takes no disk); the next answer
    # fits once that part is truncated, though not in what the volume has free beside it.
    install_dir = work_dir / "game"
    (install_dir / "sub").mkdir(parents=True)
    stale = install_dir / "sub" / "two.bin.part"
    with open(stale, "wb") as f:
        f.truncate(1 << 40)
    volume = os.statvfs(install_dir)
    listed = volume.f_bavail * volume.f_frsize + (1 << 39)
    fault_server.publish(FILES, manifest=f"one.bin|1000\nsub/two.bin|{listed}\n")
    fault_server.set_faults({"sub/two.bin": {"announce_length": listed}})

    result, _, log = run_in(probe, fault_server.base_url, work_dir)
    # Not "not enough space" at first: the part file was made, and the body then ended far too
    # early. The retry then finds only that short part file to truncate, and the volume too small.
    assert log[log.index(f"[2/2] sub/two.bin ({listed})") + 1] == "retry sub/two.bin in 1 s: closed early after 90000 bytes"
    assert (result["result"], result["errorText"]) == ("Failed", WRITE_ERROR + "sub/two.bin")
    assert re.fullmatch(rf"not enough space sub/two\.bin length={listed} free=\d+", log[-1]), log[-1]
    assert files_under(install_dir) == {"one.bin": FILES["one.bin"]}
