"""Downloads that meet a passing fault (a reset, a close, a server that is restarting or gone for a
while) are tried again after 1, 2, 4 and 8 s in the same run, continuing the part file by a request
for the rest where the server sends exactly that; anything else is tried once, as before."""
import hashlib
import shutil

import pytest

from harness import (CLOSE_BUTTON, INSTALL_BUTTON, SLOW_RATE, FaultServer, assert_installed, files_under, fresh_dir, log_lines, manifest_for,
                     pattern_bytes, sample_distribution, wait_for_part, windows_path)
from harness.processes import wait_until
from harness.texts import DOWNLOAD_ERROR, MANIFEST_ERROR

TWO = pattern_bytes(400000)   # several buffers, so that a reset leaves part of it behind
FILES = {"one.bin": pattern_bytes(1000), "sub/two.bin": TWO}
RETRY_STATUS = "Повтор через "


def hashed_manifest(files):
    return "".join(f"{path}|{len(data)} sha256={hashlib.sha256(data).hexdigest()}\n" for path, data in files.items())


def run_in(probe, base_url, work_dir, timeout=180):
    install_dir, logs = work_dir / "game", work_dir / "logs"
    logs.mkdir(exist_ok=True)
    result = probe(*probe.run_args(base_url, install_dir, logs), timeout=timeout)
    return result, install_dir, log_lines(logs)


def requests_for(server, path):
    return [{name.lower(): value for name, value in r["headers"]} for r in server.requests()
            if r["target"] == "/downloads/Orvex/" + path]


def assert_progress_within_total(result):
    # Never a byte counted twice: under every status line the count stays within the total, and
    # a run that placed everything ends with the two equal.
    for seen in result["statuses"]:
        assert seen["done"] <= seen["total"] or seen["total"] == 0, result["statuses"]
    if result["result"] == "Succeeded":
        assert result["downloadedBytes"] == result["totalBytes"]


@pytest.mark.parametrize("hashed, fault, resumed, if_range", [
    # The rest, asked for with the first answer's strong ETag: the second request carries on.
    (True, {"ranges": True}, True, '"s400000"'),
    (False, {"ranges": True}, True, '"s400000"'),
    # A weak ETag is never sent: an unhashed file without a validator starts again from byte 0;
    # a hashed one asks for the rest without If-Range (its hash decides).
    (False, {"ranges": True, "etag": "weak"}, False, None),
    (True, {"ranges": True, "etag": "weak"}, True, None),
    # A server that ignores Range answers 200: the file comes whole again, counted once.
    (True, {}, False, None),
    # A 206 of another piece than the rest is not taken: a plain request fetches the whole file.
    (True, {"ranges": True, "wrong_content_range": True}, False, '"s400000"'),
], ids=["hashed-etag", "unhashed-etag", "unhashed-weak-etag", "hashed-weak-etag", "range-ignored",
        "wrong-content-range"])
@pytest.mark.parametrize("cut", ["reset_after", "close_after"])
def test_a_cut_body_is_retried_and_continued_where_the_server_allows(probe, fault_server, work_dir, hashed, fault,
                                                                      resumed, if_range, cut):
    manifest = hashed_manifest(FILES) if hashed else manifest_for(FILES)
    fault_server.publish(FILES, manifest=manifest)
    fault_server.set_faults({"sub/two.bin": {**fault, cut: 150000, "times": 1}})

    result, install_dir, log = run_in(probe, fault_server.base_url, work_dir)
    assert result["result"] == "Succeeded", (result, log)
    assert files_under(install_dir) == FILES
    retries = [line for line in log if line.startswith("retry ")]
    assert len(retries) == 1 and retries[0].startswith("retry sub/two.bin in 1 s: "), log
    assert log[-3:] == ["[2/2] sub/two.bin (400000)", retries[0], "worker done"], log
    first, second, *rest = requests_for(fault_server, "sub/two.bin")
    assert "range" not in first
    if resumed:
        start = int(second["range"].removeprefix("bytes=").removesuffix("-"))
        assert 0 < start <= 150000, second
        assert second.get("if-range") == if_range
        assert rest == []
    elif fault.get("wrong_content_range"):
        assert second["if-range"] == if_range and "range" not in rest[0] and len(rest) == 1
    else:
        assert "if-range" not in second and rest == []
    assert [s["text"] for s in result["statuses"]].count(RETRY_STATUS + "1 с: sub/two.bin") == 1
    assert_progress_within_total(result)


@pytest.mark.parametrize("fault, listed, last_lines", [
    ({"status": 404}, 400000, ["download failed sub/two.bin", "reason: status 404, announced 13, received 0"]),
    ({"status": 403}, 400000, ["download failed sub/two.bin", "reason: status 403, announced 13, received 0"]),
    ({}, 400001, ["download failed sub/two.bin", "reason: status 200, announced 400000, received 0"]),
    ({}, 400000, ["hash mismatch sub/two.bin"]),
], ids=["404", "403", "announced-length-wrong", "hash-mismatch"])
def test_faults_that_no_retry_mends_are_tried_once(probe, fault_server, work_dir, fault, listed, last_lines):
    served = {"one.bin": FILES["one.bin"], "sub/two.bin": pattern_bytes(400000)[::-1]}
    fault_server.publish(served, manifest=hashed_manifest(FILES).replace("|400000 ", f"|{listed} "))
    fault_server.set_faults({"sub/two.bin": fault})
    result, install_dir, log = run_in(probe, fault_server.base_url, work_dir)
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "sub/two.bin")
    assert log[-len(last_lines):] == last_lines
    assert not any(line.startswith("retry ") for line in log)
    assert len(requests_for(fault_server, "sub/two.bin")) == 1
    assert files_under(install_dir) == {"one.bin": FILES["one.bin"]}


def test_the_manifest_is_retried_whole(probe, fault_server, work_dir):
    fault_server.publish(FILES)
    fault_server.set_faults({"manifest.txt": {"status": 503, "times": 2}})
    result, install_dir, log = run_in(probe, fault_server.base_url, work_dir)
    assert result["result"] == "Succeeded"
    assert files_under(install_dir) == FILES
    assert log[1:3] == ["retry manifest.txt in 1 s: status 503", "retry manifest.txt in 2 s: status 503"]
    assert all("range" not in r for r in requests_for(fault_server, "manifest.txt"))


def test_a_server_gone_for_a_while_is_waited_for(probe, certs, work_dir):
    # Reset mid-body, then the server is gone (connections refused) until the run has retried in
    # vain at least once; back again, it is asked for the rest.
    server = FaultServer(fresh_dir("fault-gone"), certs["trusted"])
    try:
        server.publish(FILES, manifest=hashed_manifest(FILES))
        server.set_faults({"sub/two.bin": {"ranges": True, "reset_after": 150000, "times": 1}})
        install_dir, logs = work_dir / "game", work_dir / "logs"
        logs.mkdir()
        run = probe.start(*probe.run_args(server.base_url, install_dir, logs))
        try:
            wait_until(lambda: len(requests_for(server, "sub/two.bin")) == 1, 60, what="the first request")
            server.vanish()
            wait_until(lambda: sum(line.startswith("retry ") for line in log_lines(logs)) >= 2, 60,
                       what="a retry that found the server gone")
            server.come_back()
            out, _ = run.communicate(timeout=120)
        finally:
            if run.poll() is None:
                run.kill()
        result = probe.parse(out, run.returncode)
        log = log_lines(logs)
        assert result["result"] == "Succeeded", (result, log)
        assert files_under(install_dir) == FILES
        retries = [line for line in log if line.startswith("retry ")]
        assert retries[1].startswith("retry sub/two.bin in 2 s: WinHttpSendRequest err=12029"), log  # refused
        last = requests_for(server, "sub/two.bin")[-1]
        assert last["range"] != "bytes=0-" and "if-range" in last
        assert_progress_within_total(result)
    finally:
        server.vanish()


def test_a_stalled_server_fails_the_file_after_every_retry(probe, fault_server, work_dir):
    # Each try waits out the 30 s receive time-out: five tries and 15 s of waits, then the failure
    # as before, with no part file left.
    fault_server.publish(FILES, manifest=hashed_manifest(FILES))
    fault_server.set_faults({"sub/two.bin": {"stall_after": 70000}})
    result, install_dir, log = run_in(probe, fault_server.base_url, work_dir, timeout=400)
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "sub/two.bin")
    retries = [line for line in log if line.startswith("retry ")]
    assert [line.split(":")[0] for line in retries] == [f"retry sub/two.bin in {n} s" for n in (1, 2, 4, 8)]
    assert log[-2] == "download failed sub/two.bin" and log[-1].startswith("reason: status 200, announced 400000")
    # The time-out: ERROR_WINHTTP_TIMEOUT on Windows, the socket's WSAETIMEDOUT under Wine.
    assert log[-1].endswith(("WinHttpReadData err=12002", "WinHttpReadData err=10060")), log[-1]
    assert files_under(install_dir) == {"one.bin": FILES["one.bin"]}
    shown = [s["text"] for s in result["statuses"]]
    assert [RETRY_STATUS + f"{n} с: sub/two.bin" for n in (8, 7, 6, 5, 4, 3, 2, 1)] == [
        t for t in shown if t.startswith(RETRY_STATUS + "") and t.endswith("sub/two.bin")][-8:]
    assert_progress_within_total(result)


BIG = pattern_bytes(3 * 1024 * 1024 // 2)  # large enough for an unhashed file to keep a sidecar


@pytest.mark.parametrize("hashed, stale, sidecar, continued, fetched_again", [
    (True, "prefix", None, True, False),
    # A part of other bytes: the hash at the end tells, and the file comes once more from byte 0.
    (True, "other-bytes", None, True, True),
    (False, "prefix", f"{len(BIG)} \"s{len(BIG)}\"\n", True, False),
    # Without the validator of its first answer (or with one for another size) an unhashed part
    # cannot be trusted: the file starts afresh.
    (False, "prefix", None, False, False),
    (False, "prefix", f"{len(BIG) + 1} \"s{len(BIG)}\"\n", False, False),
], ids=["hashed", "hashed-other-bytes", "unhashed-with-sidecar", "unhashed-without-sidecar",
        "unhashed-sidecar-of-another-size"])
def test_a_part_file_left_by_an_earlier_run_is_taken_up(probe, fault_server, work_dir, hashed, stale, sidecar,
                                                       continued, fetched_again):
    files = {"one.bin": FILES["one.bin"], "sub/big.bin": BIG}
    fault_server.publish(files, manifest=hashed_manifest(files) if hashed else manifest_for(files))
    fault_server.set_faults({"sub/big.bin": {"ranges": True}})
    kept = 600000
    part = work_dir / "game" / "sub" / "big.bin.part"
    part.parent.mkdir(parents=True)
    part.write_bytes(BIG[:kept] if stale == "prefix" else BIG[:kept][::-1])
    if sidecar:
        (part.parent / "big.bin.part.orvex-tmp").write_text(sidecar)

    result, install_dir, log = run_in(probe, fault_server.base_url, work_dir)
    assert result["result"] == "Succeeded", (result, log)
    assert files_under(install_dir) == files
    assert not any(line.startswith("retry ") for line in log)
    asked = requests_for(fault_server, "sub/big.bin")
    assert asked[0].get("range") == (f"bytes={kept}-" if continued else None)
    assert asked[0].get("if-range") == (f'"s{len(BIG)}"' if continued and not hashed else None)
    assert [r.get("range") for r in asked[1:]] == ([None] if fetched_again else [])
    assert_progress_within_total(result)


def test_a_killed_run_is_taken_up_by_the_next(wine_clean, dist, tmp_path, clients):
    size = 3 * SLOW_RATE
    files = sample_distribution(slow__big=pattern_bytes(size))
    dist.publish(files)
    target = tmp_path / "Orvex"
    clients.watch(windows_path(target))
    launcher = wine_clean.start(args=["--dir", windows_path(target)])
    part = wait_for_part(target, SLOW_RATE // 2, name="slow/big")
    sidecar = target / "slow" / "big.part.orvex-tmp"
    assert sidecar.exists()
    launcher.proc.kill()
    launcher.proc.wait(30)
    left = part.stat().st_size
    assert 0 < left < size

    again = wine_clean.start(args=["--dir", windows_path(target)])
    assert again.wait(60) == 0
    assert_installed(target, files)
    assert not sidecar.exists() and not part.exists()
    big = [status for _, request_target, status in dist.requests() if request_target.endswith("/slow/big")]
    assert big[-1] == 206, big  # the rest only
    assert len(clients.wait_starts(target, 1)) == 1


LARGE = 5 * 2 ** 29  # 2.5 GiB: past the 2^31 - 1 bytes at which Wine's WinHTTP stops one body


def pattern_sha256(size):
    block = pattern_bytes(251 * 4096)  # whole periods, so that blocks follow one another seamlessly
    digest = hashlib.sha256()
    for _ in range(size // len(block)):
        digest.update(block)
    digest.update(block[:size % len(block)])
    return digest.hexdigest()


def pattern_file_matches(path, size):
    block = pattern_bytes(251 * 4096)
    with open(path, "rb") as f:
        done = 0
        while done < size:
            data = f.read(len(block))
            if data != block[:len(data)] or not data:
                return False
            done += len(data)
        return f.read(1) == b""


@pytest.mark.parametrize("answers_ranges", [True, False], ids=["ranges", "no-ranges"])
def test_a_file_over_2_gib_goes_on_by_ranges_where_the_platform_stops(probe, fault_server, work_dir, answers_ranges):
    # Generated as it is sent: the server holds none of it; the test hashes the pattern streaming.
    fault_server.publish({"one.bin": FILES["one.bin"]},
                         manifest=hashed_manifest({"one.bin": FILES["one.bin"]}) +
                         f"paks/large.pak|{LARGE} sha256={pattern_sha256(LARGE)}\n")
    fault_server.set_faults({"paks/large.pak": {"ranges": True, "body_size": LARGE,
                                                "ignore_range": not answers_ranges}})
    try:
        result, install_dir, log = run_in(probe, fault_server.base_url, work_dir, timeout=900)
        asked = requests_for(fault_server, "paks/large.pak")
        assert "range" not in asked[0]
        if answers_ranges:
            assert result["result"] == "Succeeded", (result, log)
            assert pattern_file_matches(install_dir / "paks" / "large.pak", LARGE)
            assert log[-2:] == [f"[2/2] paks/large.pak ({LARGE})", "worker done"]
            assert [r.get("range") for r in asked[1:]] == ["bytes=2147483647-"]
            assert asked[1]["if-range"] == f'"s{LARGE}"'
            assert_progress_within_total(result)
        else:
            assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "paks/large.pak")
            assert log[-1] == (f"ranges refused paks/large.pak: the server must answer Range requests for a file "
                               f"of {LARGE} bytes")
            assert len(asked) == 2
            assert list((install_dir / "paks").glob("*")) == []
    finally:
        shutil.rmtree(work_dir / "game", ignore_errors=True)


def test_the_real_launcher_retries_shows_the_box_and_closes_at_once_during_a_wait(wine_clean, dist, tmp_path):
    files = sample_distribution(unavailable__x=b"never served")
    dist.publish(files)
    target = tmp_path / "Orvex"
    log = wine_clean.launcher_log()
    launcher = wine_clean.start(args=["--dir", windows_path(target)])
    # Past every retry (1 + 2 + 4 + 8 s of waits), the box as before a retry existed.
    assert wine_clean.message_box(timeout=120) == DOWNLOAD_ERROR + "unavailable/x"
    lines = log.lines()
    assert [line for line in lines if line.startswith("retry ")] == [
        f"retry unavailable/x in {n} s: status 503" for n in (1, 2, 4, 8)]
    assert lines[-2] == "download failed unavailable/x", lines
    assert lines[-1].startswith("reason: status 503, announced ") and lines[-1].endswith(", received 0"), lines
    assert list(target.rglob("*.part")) == []

    # A second run, closed in the middle of its longest wait: the process ends without waiting it
    # out (the run never gets to fail).
    log.mark()
    launcher.wait_info(lambda i: i["children"][0]["enabled"], what="the field enabled again")
    launcher.click(*INSTALL_BUTTON)
    wait_until(lambda: any(line.startswith("retry unavailable/x in 8 s") for line in log.lines()), 60,
               what="the last wait")
    launcher.click(*CLOSE_BUTTON)
    assert launcher.wait(10) == 0
    assert not any(line.startswith("download failed") for line in log.lines())
