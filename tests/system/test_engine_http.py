"""HttpFetch through engine_probe.exe under Wine, against nginx and the fault server on loopback."""
import hashlib

import pytest

from harness import FaultServer, files_under, fresh_dir, log_lines, pattern_bytes
from harness.texts import DOWNLOAD_ERROR

MIB = 1024 * 1024


@pytest.mark.parametrize("status", [404, 206, 304, 500])
def test_status_other_than_200_touches_nothing(probe, fault_server, work_dir, status):
    fault_server.set_faults({"old.bin": {"status": status}, "new/deep/x.bin": {"status": status}})
    old = work_dir / "old.bin"
    old.write_bytes(b"older file")

    result = probe.fetch_file(fault_server.url("/downloads/Orvex/old.bin"), old)
    assert (result["ok"], result["downloaded"]) == (False, 0)
    assert old.read_bytes() == b"older file"

    result = probe.fetch_file(fault_server.url("/downloads/Orvex/new/deep/x.bin"), work_dir / "new" / "deep" / "x.bin")
    assert result["ok"] is False
    assert not (work_dir / "new").exists(), "directories are made only after a 200"

    result = probe.fetch_memory(fault_server.url("/downloads/Orvex/old.bin"))
    assert (result["ok"], result["bodyIsSentinel"]) == (False, True)


def test_file_body_streams_with_progress_and_makes_directories(probe, fault_server, work_dir):
    body = pattern_bytes(200000)
    fault_server.put("big.bin", body)
    # Paced pieces keep the transfer going long enough for the probe's watcher to see it move,
    # however busy the machine.
    fault_server.set_faults({"big.bin": {"pace_ms": 30, "piece": 16384}})
    target = work_dir / "a" / "b" / "big.bin"

    result = probe.fetch_file(fault_server.url("/downloads/Orvex/big.bin"), target)
    assert result["ok"] is True
    assert target.read_bytes() == body
    assert result["downloaded"] == 200000
    # The counter moved during the transfer, never by more than one 64 KiB read at a time.
    assert result["distinctProgress"] >= 2
    assert 0 < result["largestStep"] <= 65536


def test_empty_body_truncates_the_file_and_memory_target_keeps_the_counter(probe, dist, work_dir):
    dist.put("empty.bin", b"")
    dist.put("data.bin", b"x" * 70000)
    target = work_dir / "empty.bin"
    target.write_bytes(b"stale content")

    assert probe.fetch_file(dist.base_url + "empty.bin", target)["ok"] is True
    assert target.read_bytes() == b""

    result = probe.fetch_memory(dist.base_url + "data.bin")
    assert (result["ok"], result["bodySize"], result["downloaded"]) == (True, 70000, 0)
    result = probe("fetch", dist.base_url + "data.bin", "drop")
    assert (result["ok"], result["downloaded"]) == (True, 0)


def test_request_carries_only_user_agent_and_accept(probe, fault_server):
    fault_server.put("h.bin", b"h")
    assert probe.fetch_memory(fault_server.url("/downloads/Orvex/h.bin"))["ok"] is True
    (request,) = fault_server.requests()
    assert request["method"] == "GET"
    headers = {name.lower(): value for name, value in request["headers"]}
    assert headers["user-agent"] == "Orvex-Launcher/1.0"
    assert headers["accept"] == "*/*"
    # Host and Connection are the HTTP layer's own; nothing else (no Range, no Accept-Encoding).
    assert set(headers) <= {"user-agent", "accept", "host", "connection"}


def test_non_ascii_path_goes_out_as_percent_escaped_utf8(probe, dist, work_dir):
    dist.put("maps/Город.map", b"city map")
    dist.put("a b.bin", b"spaced")
    result = probe.fetch_file(dist.base_url + "maps/Город.map", work_dir / "Город.map")
    assert result["ok"] is True
    assert (work_dir / "Город.map").read_bytes() == b"city map"
    assert probe.fetch_memory(dist.base_url + "a b.bin")["bodySize"] == 6
    targets = [target for _, target, _ in dist.requests()]
    assert targets == ["/downloads/Orvex/maps/%D0%93%D0%BE%D1%80%D0%BE%D0%B4.map", "/downloads/Orvex/a%20b.bin"]


@pytest.mark.parametrize("cert", ["unknown_ca", "wrong_host"])
def test_untrusted_certificates_fail_before_any_file(probe, certs, work_dir, cert):
    server = FaultServer(fresh_dir(f"fault-{cert}"), certs[cert])
    try:
        server.put("x.bin", b"secret")
        result = probe.fetch_file(server.url("/downloads/Orvex/x.bin"), work_dir / "x.bin")
        assert result["ok"] is False
        assert not (work_dir / "x.bin").exists()
    finally:
        server.stop()


@pytest.mark.parametrize("fault", [
    {"close_after": 50000},
    {"reset_after": 50000},
    {"chunked": True, "cut": "reset"},
], ids=["content-length-close", "content-length-reset", "chunked-reset"])
def test_body_cut_short_fails(probe, fault_server, work_dir, fault):
    fault_server.put("cut.bin", pattern_bytes(200000))
    fault_server.set_faults({"cut.bin": fault})
    result = probe.fetch_file(fault_server.url("/downloads/Orvex/cut.bin"), work_dir / "cut.bin")
    assert result["ok"] is False
    assert result["downloaded"] < 200000


def test_chunked_body_cut_by_a_clean_close_fails(probe, fault_server, work_dir):
    # Wine's WinHTTP ends such a body as if it were complete; the entry's listed size tells the two
    # apart for a file. (A body that lacks only its last, empty chunk holds every listed byte and
    # cannot be told from a whole one; a memory target has no size to go by.)
    fault_server.publish({"cut.bin": pattern_bytes(200000)})
    fault_server.set_faults({"cut.bin": {"chunked": True, "cut": "mid_chunk"}})
    logs = work_dir / "logs"
    logs.mkdir()
    result = probe.run(fault_server.base_url, work_dir / "game", logs)
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "cut.bin")
    log = log_lines(logs)
    # Retried as a body closed early, then failed as before.
    assert [line.split(":")[0] for line in log if line.startswith("retry ")] == [
        f"retry cut.bin in {n} s" for n in (1, 2, 4, 8)]
    assert log[-2] == "download failed cut.bin" and log[-1].startswith("reason: status 200, announced none, received ")
    assert files_under(work_dir / "game") == {}


@pytest.mark.parametrize("fault", [{"chunked": True}, {"extra": 5000}, {"stall_ms": 1500}, {"pace_ms": 20}],
                         ids=["chunked", "bytes-beyond-length", "stall", "paced"])
def test_whole_bodies_arrive_whole(probe, fault_server, work_dir, fault):
    body = pattern_bytes(120000)
    fault_server.put("ok.bin", body)
    fault_server.set_faults({"ok.bin": fault})
    result = probe.fetch_file(fault_server.url("/downloads/Orvex/ok.bin"), work_dir / "ok.bin")
    assert (result["ok"], result["downloaded"]) == (True, 120000)
    assert (work_dir / "ok.bin").read_bytes() == body


@pytest.mark.parametrize("fault", [{}, {"chunked": True}, {"pace_ms": 20, "piece": 5000}],
                         ids=["plain", "chunked", "paced"])
def test_memory_body_digest_is_taken_as_it_streams(probe, fault_server, fault):
    body = pattern_bytes(300000)  # several 64 KiB buffers, each filled by several reads
    fault_server.put("manifest.txt", body)
    fault_server.set_faults({"manifest.txt": fault})
    result = probe.fetch_memory(fault_server.url("/downloads/Orvex/manifest.txt"))
    assert (result["ok"], result["bodySize"]) == (True, len(body))
    assert result["bodySha256"] == hashlib.sha256(body).hexdigest()


@pytest.mark.parametrize("fault, ok", [
    ({"body_size": 64 * MIB}, True),
    ({"body_size": 64 * MIB + 1}, False),
    ({"body_size": 64 * MIB + 1, "chunked": True}, False),
    ({"endless": "chunked"}, False),
    ({"endless": "close"}, False),
], ids=["exactly-64MiB", "announced-over", "chunked-over", "endless-chunked", "endless-unframed"])
def test_memory_body_ceiling(probe, fault_server, fault, ok):
    fault_server.set_faults({"manifest.txt": fault})
    result = probe.fetch_memory(fault_server.url("/downloads/Orvex/manifest.txt"))
    assert result["ok"] is ok
    assert result["bodySize"] <= 64 * MIB


def test_redirect_from_https_to_http_is_not_followed(probe, fault_server, work_dir):
    fault_server.put("target.bin", b"target")
    fault_server.set_faults({"moved.bin": {"redirect": f"http://localhost:{fault_server.port}/downloads/Orvex/target.bin"}})
    result = probe.fetch_file(fault_server.url("/downloads/Orvex/moved.bin"), work_dir / "moved.bin")
    assert result["ok"] is False
    assert not (work_dir / "moved.bin").exists()
    assert [r["target"] for r in fault_server.requests()] == ["/downloads/Orvex/moved.bin"]
