"""Removing the files a release dropped waits for a manifest whose end was proven and whose release is
not older than the one the files came with: a manifest cut by a clean close, a chunked one a build
without keys cannot see the end of, a stale one from a cache, or one without its #version line after
one with it removes nothing. Runs of the real worker (engine_probe.exe) against the fault server."""
import hashlib

import pytest

from harness import EngineRuns as Runs, files_under
from test_install_record import read_record

# Enough entries for a manifest of several 10000-byte chunks, so that a cut in the last one leaves a
# manifest that still parses.
RELEASE = {f"data/many/file-{n:03}.bin": b"%03d" % n for n in range(300)}
KEPT = dict(list(RELEASE.items())[:200])


def manifest(files, version=None):
    head = f"#version={version}\n" if version is not None else ""
    return head + "".join(f"{path}|{len(data)} sha256={hashlib.sha256(data).hexdigest()}\n"
                          for path, data in files.items())


SECOND_RELEASES = {
    # (manifest of the second release, fault on it, whether it may remove what it dropped)
    "cut-in-its-last-chunk": (manifest(RELEASE, 5), {"chunked": True, "cut": "mid_chunk"}, False),
    "chunked-and-whole": (manifest(KEPT, 6), {"chunked": True}, False),
    "older-release": (manifest(KEPT, 4), {}, False),
    "without-version": (manifest(KEPT), {}, False),
    "unreadable-version": (manifest(KEPT, "6x"), {}, False),
    "newer-with-its-length": (manifest(KEPT, 6), {}, True),
}


@pytest.mark.parametrize("second, fault, removes", SECOND_RELEASES.values(), ids=list(SECOND_RELEASES))
def test_dropped_files_go_only_after_a_proven_manifest_of_a_release_not_older(probe, fault_server, work_dir,
                                                                                second, fault, removes):
    runs = Runs(probe, fault_server.base_url, work_dir)
    fault_server.publish(RELEASE, manifest=manifest(RELEASE, 5))
    result, _ = runs()
    assert result["result"] == "Succeeded", result
    assert files_under(runs.install_dir) == RELEASE
    # A build without keys refuses no release for its number, but keeps it for this rule.
    assert read_record(runs.install_dir)[0] == 5

    fault_server.put("manifest.txt", second.encode("utf-8"))
    fault_server.set_faults({"manifest.txt": fault})
    result, log = runs()
    assert result["result"] == "Succeeded", (result, log)
    removed = [line for line in log if line.startswith("dropped file removed")]
    if removes:
        assert len(removed) == 100, log
        assert files_under(runs.install_dir) == KEPT
    else:
        assert removed == [], log
        assert files_under(runs.install_dir) == RELEASE
