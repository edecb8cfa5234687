"""Manifest entries that carry a SHA-256: the body is hashed while it streams, and only the listed
bytes, exactly, are moved into place."""
import hashlib
from pathlib import Path

import pytest

import harness
from harness import files_under, log_lines, pattern_bytes
from harness.texts import DOWNLOAD_ERROR

LISTED = pattern_bytes(300000)   # several 64 KiB buffers and a part one
OLD = b"the player's old file"


def hashed_line(path, data, upper=False):
    digest = hashlib.sha256(data).hexdigest()
    return f"{path}|{len(data)} sha256={digest.upper() if upper else digest}\n"


def run_in(probe, base_url, work_dir):
    install_dir, logs = work_dir / "game", work_dir / "logs"
    logs.mkdir(exist_ok=True)
    return probe.run(base_url, install_dir, logs), install_dir, log_lines(logs)


def test_hashed_entries_with_the_listed_bytes_install(probe, dist, work_dir):
    files = {"bin/engine.dll": LISTED, "empty.bin": b"", "plain.txt": b"no hash on this line"}
    for path, data in files.items():
        dist.put(path, data)
    dist.write_manifest(hashed_line("bin/engine.dll", LISTED, upper=True) + hashed_line("empty.bin", b"") +
                        "plain.txt|20\n")
    result, install_dir, log = run_in(probe, dist.base_url, work_dir)
    assert result["result"] == "Succeeded"
    assert files_under(install_dir) == files
    assert result["downloadedBytes"] == 300000 + 20
    assert log[1:] == ["manifest files=3 pending=3 total=300020", "[1/3] bin/engine.dll (300000)",
                       "[2/3] empty.bin (0)", "[3/3] plain.txt (20)", "worker done"]


TAMPERED = LISTED[:150000] + bytes([LISTED[150000] ^ 1]) + LISTED[150001:]


@pytest.mark.parametrize("served, chunked, last_line", [
    (TAMPERED, False, "hash mismatch bin/engine.dll"),
    (TAMPERED, True, "hash mismatch bin/engine.dll"),
    (LISTED + b"x", False, "too long bin/engine.dll"),
    (LISTED + b"x", True, "too long bin/engine.dll"),
    (LISTED[:-1], False, "download failed bin/engine.dll"),
    (LISTED[:-1], True, "download failed bin/engine.dll"),
], ids=["tampered", "tampered-chunked", "longer", "longer-chunked", "shorter", "shorter-chunked"])
def test_body_other_than_the_listed_one_fails(probe, fault_server, work_dir, served, chunked, last_line):
    fault_server.put("bin/engine.dll", served)
    fault_server.put("manifest.txt", hashed_line("bin/engine.dll", LISTED).encode())
    if chunked:
        fault_server.set_faults({"bin/engine.dll": {"chunked": True}})
    install_dir = work_dir / "game"
    (install_dir / "bin").mkdir(parents=True)
    (install_dir / "bin" / "engine.dll").write_bytes(OLD)

    result, _, log = run_in(probe, fault_server.base_url, work_dir)
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "bin/engine.dll")
    # A whole chunked body short of the listed size looks like one cut by a close: it is retried.
    after = [line for line in log[log.index("[1/1] bin/engine.dll (300000)") + 1:] if not line.startswith("retry ")]
    assert after[0] == last_line
    if last_line.startswith("download failed"):
        assert len(after) == 2 and after[1].startswith("reason: status 200, announced "), log
    else:
        assert len(after) == 1, log
    assert files_under(install_dir) == {"bin/engine.dll": OLD}
    assert result["downloadedBytes"] <= 300000
