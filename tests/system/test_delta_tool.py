"""Deltas made by the publisher's tool (tools/orvex-manifest delta): the deltas it publishes rebuild
the new files exactly, are small for a few rewritten regions and for bytes inserted near the start,
are left out for new content, a moved file, a settings file or an unchanged one; the index merges
across runs without rewriting a published delta; verify names a delta that is spoiled; and the
tool's checker reads the shared delta case table as the launcher's decoder does."""
import hashlib
import io
import json
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
from harness.tool import TOOL
from orvex_manifest import delta as orvex_delta
from orvex_manifest.cli import main as tool_main

TABLE = json.loads((ROOT / "tests" / "cases" / "delta.json").read_text(encoding="utf-8"))
CASES = TABLE["decode"]
MIB = 1 << 20
HEADER = 92 + 1  # the header and the end mark


def run(*args):
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def write_tree(folder, files):
    for path, data in files.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)
    return folder


def index_of(docroot):
    return orvex_delta.parse_index((docroot / "deltas.txt").read_bytes())


# ---- the shared case table ------------------------------------------------------------------------

def delta_bytes(case):
    """The case's delta as tests/cases/README.md builds it."""
    if "hex" in case:
        return bytes.fromhex(case["hex"])
    out = b""
    for op in case["ops"]:
        kind = op[0]
        if kind == "header":
            magic = bytes.fromhex(case["magic"]) if "magic" in case else orvex_delta.MAGIC
            out += orvex_delta.HEADER.pack(magic, case.get("version", orvex_delta.VERSION), op[1], op[2],
                                           bytes(32), bytes(32))
        elif kind == "C":
            out += orvex_delta.COPY.pack(orvex_delta.OP_COPY, op[1], op[2])
        elif kind == "L":
            out += orvex_delta.LITERAL.pack(orvex_delta.OP_LITERAL, len(op[1]) // 2) + bytes.fromhex(op[1])
        elif kind == "Lsize":
            out += orvex_delta.LITERAL.pack(orvex_delta.OP_LITERAL, op[1])
        elif kind == "E":
            out += orvex_delta.END
        elif kind == "raw":
            out += bytes.fromhex(op[1])
        else:
            raise AssertionError(f"unknown op kind {kind}")
    return out[:case["cut"]] if "cut" in case else out


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_delta_case_table(case):
    base = bytes.fromhex(case.get("base", ""))
    target = b""
    try:
        ops = orvex_delta.read_ops(io.BytesIO(delta_bytes(case)))
        next(ops)
        for op in ops:
            target += base[op[1]:op[1] + op[2]] if op[0] == "copy" else op[1]
        fault = None
    except orvex_delta.DeltaFault as error:
        fault = str(error)
    assert fault == case["fault"]
    if fault is None and "target" in case:
        assert target == bytes.fromhex(case["target"])


@pytest.mark.parametrize("case", TABLE["index"], ids=[case["name"] for case in TABLE["index"]])
def test_index_case_table(case):
    entries = orvex_delta.parse_index(case["text"].encode("utf-8"))
    assert [[target, base, str(size)] for (target, base), size in entries.items()] == case["entries"]


def test_the_table_sample_is_what_the_tool_makes(tmp_path):
    """The table's (and docs/delta-format.md's) sample comes from the tool as it is today."""
    case = next(case for case in CASES if case["name"] == "made_by_the_tool")
    write_tree(tmp_path, {"base": bytes.fromhex(case["base"]), "target": bytes.fromhex(case["target"])})
    base_hash, target_hash, size = orvex_delta.make_delta(tmp_path / "base", tmp_path / "target", tmp_path / "doc",
                                                          largest=MIB)
    assert (tmp_path / "doc" / orvex_delta.delta_name(base_hash, target_hash)).read_bytes().hex() == case["hex"]


# ---- making deltas ----------------------------------------------------------------------------------

def scattered_rewrite(data, rng, regions, size):
    out = bytearray(data)
    for n in range(regions):
        at = (n * len(data)) // regions + len(data) // (4 * regions)
        out[at:at + size] = rng.randbytes(size)
    return bytes(out)


def fields_changed(data, rng, stride):
    """A 4-byte field rewritten every stride bytes, as a table of offsets or stamps changes."""
    out = bytearray(data)
    for at in range(1000, len(data) - 4, stride):
        out[at:at + 4] = rng.randbytes(4)
    return bytes(out)


TABLE_STRIDE = 4096
RELOCATED_STRIDE = 64  # call targets in code: a 4-byte field every few dozen bytes (under half the file)


def moved_blocks(data, rng, count):
    """data cut into count blocks of odd sizes, put back in another order: every block moved."""
    cuts = sorted(rng.sample(range(1, len(data)), count - 1))
    blocks = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
    rng.shuffle(blocks)
    return b"".join(blocks)


def runs_of(data, rng, count):
    """count runs of 100 to 5000 bytes from anywhere in data, one after another."""
    out = []
    for _ in range(count):
        length = rng.randrange(100, 5000)
        at = rng.randrange(len(data) - length)
        out.append(data[at:at + length])
    return b"".join(out)


MOVED_BLOCKS = 48
STRIDED_RUNS = 64


@pytest.fixture(scope="module")
def releases(tmp_path_factory):
    """Two releases of a client, and the docroot the tool made for them from the first to the second."""
    rng = random.Random(19)
    pak = rng.randbytes(6 * MIB)
    maps = rng.randbytes(3 * MIB)
    moved = rng.randbytes(MIB)
    settings = rng.randbytes(MIB)
    table = rng.randbytes(2 * MIB)
    code, blocks, ends = rng.randbytes(256 * 1024), rng.randbytes(200 * 1024), rng.randbytes(64 * 1024)
    large = rng.randbytes(9 * MIB)  # over 4 Mi bytes: keyed every 3rd position, so matches are extended back
    old = write_tree(tmp_path_factory.mktemp("old"), {
        "data/world.pak": pak, "data/maps.pak": maps, "data/fresh.pak": rng.randbytes(2 * MIB),
        "data/table.pak": table, "old-place/moved.pak": moved, "settings/game.config": settings, "same.bin": b"s" * 5000,
        "data/tiny.txt": b"version=1\n", "bin/relocated.dll": code, "data/blocks.pak": blocks,
        "data/large.pak": large, "data/ends.pak": ends})
    new_files = {
        "data/world.pak": scattered_rewrite(pak, rng, 6, 64 * 1024),
        "data/maps.pak": maps[:5000] + rng.randbytes(128 * 1024) + maps[5000:],  # every later byte shifted
        "data/fresh.pak": rng.randbytes(2 * MIB),
        "data/table.pak": fields_changed(table, rng, TABLE_STRIDE),
        "bin/relocated.dll": fields_changed(code, rng, RELOCATED_STRIDE),
        "data/blocks.pak": moved_blocks(blocks, rng, MOVED_BLOCKS),
        "data/large.pak": runs_of(large, rng, STRIDED_RUNS),
        # the base's end first and its start last, neither in place
        "data/ends.pak": ends[-1000:] + ends[1000:-1000] + ends[:1000],
        "new-place/moved.pak": moved[:1000] + b"x" + moved[1001:],
        "settings/game.config": settings[:10] + b"changed" + settings[17:],
        "same.bin": b"s" * 5000, "data/tiny.txt": b"version=2\n", "data/added.pak": rng.randbytes(100)}
    new = write_tree(tmp_path_factory.mktemp("new"), new_files)
    docroot = tmp_path_factory.mktemp("docroot")
    made = run("delta", old, new, docroot)
    assert made.returncode == 0, made.stderr
    return old, new, docroot, made


def test_deltas_rebuild_the_new_files_exactly_and_are_small(releases, tmp_path):
    old, new, docroot, made = releases
    index = index_of(docroot)
    def fields(size, stride):
        return (size - 1004) // stride + 1

    # A changed field costs its 4 bytes, a literal op and the copy op after it; one copy comes first,
    # also when the equal bytes between two fields are only a few dozen. A block that moved, or a
    # run of the base found at a stride and extended back to its first byte, costs one copy op.
    expected = {"data/world.pak": 6 * 64 * 1024 * 1.02 + HEADER, "data/maps.pak": 128 * 1024 * 1.1,
                "data/table.pak": fields(2 * MIB, TABLE_STRIDE) * (4 + 9 + 17) + 17 + HEADER,
                "bin/relocated.dll": fields(256 * 1024, RELOCATED_STRIDE) * (4 + 9 + 17) + 17 + HEADER,
                "data/blocks.pak": MOVED_BLOCKS * 17 + HEADER, "data/large.pak": STRIDED_RUNS * 17 + HEADER,
                "data/ends.pak": 3 * 17 + HEADER,
                # moved to another folder and one byte changed: from the old file of its name
                "new-place/moved.pak": 2 * 17 + 9 + 1 + HEADER}
    bases = {**{path: path for path in expected}, "new-place/moved.pak": "old-place/moved.pak"}
    by_target = {sha((new / path).read_bytes()): path for path in expected}
    assert sorted(by_target[target] for target, _ in index) == sorted(expected)
    for (target, base), size in index.items():
        path = by_target[target]
        assert base == sha((old / bases[path]).read_bytes())
        delta = docroot / orvex_delta.delta_name(base, target)
        assert delta.stat().st_size == size <= expected[path], path
        rebuilt = tmp_path / "rebuilt"
        orvex_delta.apply_delta(delta, old / bases[path], rebuilt)
        assert rebuilt.read_bytes() == (new / path).read_bytes(), path
        assert f"{path}: {orvex_delta.delta_name(base, target)} {size} bytes".encode() in made.stdout


def test_version_2_deltas_rebuild_the_new_files_exactly_on_lines_a_version_1_reader_skips(releases, tmp_path):
    """Each pair gets a compressed version 2 delta beside its version 1 one, smaller, on a "v2" line
    of the index: a changed 4-byte field costs a few bytes of ops instead of 26."""
    old, new, docroot, made = releases
    text = (docroot / "deltas.txt").read_bytes()
    v1, v2 = orvex_delta.parse_index(text), orvex_delta.parse_index(text, 2)
    assert set(v2) == set(v1) and len(v2) == 8
    assert len([line for line in text.splitlines() if line.startswith(b"v2 ")]) == 8
    # moved to another folder and one byte changed: from the old file of its name, in both versions
    bases = {"new-place/moved.pak": "old-place/moved.pak"}
    by_target = {sha(path.read_bytes()): path.relative_to(new).as_posix() for path in new.rglob("*") if path.is_file()}
    for (target, base), size in v2.items():
        path = by_target[target]
        delta = docroot / orvex_delta.delta_name(base, target, 2)
        assert delta.stat().st_size == size < v1[(target, base)], path
        assert delta.read_bytes()[:12] == orvex_delta.MAGIC + bytes([2, 0, 0, 0])
        rebuilt = tmp_path / "rebuilt"
        orvex_delta.apply_delta(delta, old / bases.get(path, path), rebuilt)
        assert rebuilt.read_bytes() == (new / path).read_bytes(), path
        assert f"{path}: {orvex_delta.delta_name(base, target, 2)} {size} bytes".encode() in made.stdout
    relocated = sha((new / "bin/relocated.dll").read_bytes())
    fields = (256 * 1024 - 1004) // RELOCATED_STRIDE + 1
    assert next(size for (target, _), size in v2.items() if target == relocated) <= fields * (4 + 4) + HEADER


@pytest.mark.parametrize("data", [b"", b"a", b"abc" * 5000, bytes(range(256)) * 20, random.Random(3).randbytes(9000),
                                  b"ab" * 2047 + random.Random(4).randbytes(4100) + b"x" * 4097],
                         ids=["empty", "one", "repeated", "sequence", "random", "mixed"])
def test_lznt1_chunks_decode_to_their_bytes(data):
    """Every chunk holds 4 KiB of its input but the last, and each token's split follows its position."""
    from orvex_manifest import delta_v2
    packed = delta_v2.lznt1_compress(data)
    assert delta_v2.lznt1_decompress(packed, len(data)) == data
    if data == b"abc" * 5000:
        assert len(packed) < len(data) // 20


def test_an_index_that_would_pass_the_launchers_limit_keeps_its_version_1_lines(releases, tmp_path, monkeypatch,
                                                                              capsys):
    """Launchers read no line of an index over 32 MiB: the version 2 lines go first, and a warning
    says so."""
    old, new, first_docroot, _ = releases
    docroot = tmp_path / "docroot"
    shutil.copytree(first_docroot, docroot)
    full = (docroot / "deltas.txt").read_bytes()
    monkeypatch.setattr(orvex_delta, "INDEX_LIMIT", len(full) - 1)
    assert tool_main(["delta", "-q", str(old), str(new), str(docroot)]) == 0
    text = (docroot / "deltas.txt").read_bytes()
    assert "with its version 2 lines; they are left out" in capsys.readouterr().err
    assert orvex_delta.parse_index(text) == orvex_delta.parse_index(full) and len(orvex_delta.parse_index(full)) == 8
    assert orvex_delta.parse_index(text, 2) == {} and len(text) <= len(full) - 1


def test_no_delta_for_new_content_a_settings_file_or_the_same_bytes(releases):
    old, new, docroot, made = releases
    published = {path.name for path in (docroot / "deltas").iterdir()}
    assert len({name for name in published if name.endswith(".delta")}) == 8
    assert len({name for name in published if name.endswith(".delta2")}) == 8
    for path in ("data/fresh.pak", "settings/game.config", "same.bin", "data/tiny.txt", "data/added.pak"):
        target = sha((new / path).read_bytes())
        assert not any(name.endswith(f"-{target}.delta") for name in published), path
    assert b"data/fresh.pak: no delta, it would be larger than half the file" in made.stdout
    assert b"data/tiny.txt: no delta, it would be larger than half the file" in made.stdout


def test_a_delta_is_published_only_when_it_is_at_most_half_its_file(tmp_path):
    """A delta pays only when it saves the player at least half the file: one of about 60 % is never
    written or listed (nor one of that size already in place, as another tool may have left it),
    one of about 45 % is."""
    rng = random.Random(60)
    bases = {"data/sixty.pak": rng.randbytes(MIB), "data/forty-five.pak": rng.randbytes(MIB)}
    targets = {"data/sixty.pak": bases["data/sixty.pak"][:410 * 1024] + rng.randbytes(614 * 1024),
               "data/forty-five.pak": bases["data/forty-five.pak"][:563 * 1024] + rng.randbytes(461 * 1024)}
    old, new = write_tree(tmp_path / "old", bases), write_tree(tmp_path / "new", targets)
    docroot = tmp_path / "docroot"
    made = run("delta", old, new, docroot)
    assert made.returncode == 0, made.stderr
    assert b"data/sixty.pak: no delta, it would be larger than half the file" in made.stdout
    assert list(index_of(docroot)) == [(sha(targets["data/forty-five.pak"]), sha(bases["data/forty-five.pak"]))]
    assert sorted(path.name for path in (docroot / "deltas").iterdir()) == [
        f"{sha(bases['data/forty-five.pak'])}-{sha(targets['data/forty-five.pak'])}.delta{suffix}" for suffix in ("", "2")]

    # The same 60 % delta in place beforehand is left unlisted too.
    planted = tmp_path / "planted"
    _, _, size = orvex_delta.make_delta(old / "data/sixty.pak", new / "data/sixty.pak", planted, largest=2 * MIB)
    assert 0.55 * MIB < size < 0.65 * MIB
    again = run("delta", old, new, planted)
    assert again.returncode == 0, again.stderr
    assert b"data/sixty.pak: no delta, it would be larger than half the file" in again.stdout
    assert list(index_of(planted)) == list(index_of(docroot))


def test_index_merges_releases_and_a_rerun_changes_nothing(releases, tmp_path):
    old, new, first_docroot, _ = releases
    docroot = tmp_path / "docroot"
    shutil.copytree(first_docroot, docroot)
    older = write_tree(tmp_path / "older", {"data/world.pak": (old / "data/world.pak").read_bytes()[:-4096] + b"o" * 4096,
                                            "data/maps.pak": (old / "data/maps.pak").read_bytes()})
    gone = "c" * 64, "d" * 64
    (docroot / "deltas.txt").write_bytes((docroot / "deltas.txt").read_bytes() + b"\n# by hand\ngarbage line\n"
                                         + f"{gone[0]} {gone[1]} 100\n".encode())
    before = index_of(docroot)
    del before[gone]
    published = {path: path.stat().st_mtime_ns for path in (docroot / "deltas").iterdir()}
    merged = run("delta", older, new, docroot)
    assert merged.returncode == 0, merged.stderr
    after = index_of(docroot)
    assert set(before) < set(after)
    added = set(after) - set(before)
    assert {base for _, base in added} == {sha((older / "data/world.pak").read_bytes())}
    assert b"data/maps.pak" in merged.stdout and b"kept" in merged.stdout  # the same pair as before
    assert all(path.stat().st_mtime_ns == mtime for path, mtime in published.items())
    assert gone not in after and b"is listed but missing" in merged.stderr
    text = (docroot / "deltas.txt").read_bytes()
    again = run("delta", older, new, docroot)
    assert again.returncode == 0, again.stderr
    assert (docroot / "deltas.txt").read_bytes() == text
    assert b"garbage" not in text


def test_a_delta_published_before_is_kept_byte_for_byte_though_the_tool_would_make_another(releases, tmp_path):
    """Caches keep a delta under its name, so a sound one in place stays as it is, even where this
    tool makes a smaller one of the same pair (as an earlier tool's larger delta would be)."""
    old, new, _, _ = releases
    path = "bin/relocated.dll"
    base, target = (old / path).read_bytes(), (new / path).read_bytes()
    docroot = tmp_path / "docroot"
    name = orvex_delta.delta_name(sha(base), sha(target))
    # Another sound delta of the pair, under half the file as a kept one must be: this tool's own
    # with its first literal written as two.
    orvex_delta.make_delta(old / path, new / path, tmp_path / "fresh")
    ops = orvex_delta.read_ops(io.BytesIO((tmp_path / "fresh" / name).read_bytes()))
    earlier, split = [orvex_delta.HEADER.pack(orvex_delta.MAGIC, orvex_delta.VERSION, len(base), len(target),
                                              bytes.fromhex(sha(base)), bytes.fromhex(sha(target)))], False
    for op in list(ops)[1:]:
        if op[0] == "copy":
            earlier.append(orvex_delta.COPY.pack(orvex_delta.OP_COPY, op[1], op[2]))
            continue
        pieces = [op[1][:1], op[1][1:]] if not split and len(op[1]) > 1 else [op[1]]
        split = split or len(pieces) == 2
        earlier += [orvex_delta.LITERAL.pack(orvex_delta.OP_LITERAL, len(piece)) + piece for piece in pieces]
    earlier = b"".join(earlier) + orvex_delta.END
    assert split and len(earlier) < len(target) // 2
    (docroot / "deltas").mkdir(parents=True)
    (docroot / name).write_bytes(earlier)
    made = run("delta", old, new, docroot)
    assert made.returncode == 0, made.stderr
    assert (docroot / name).read_bytes() == earlier
    assert index_of(docroot)[(sha(target), sha(base))] == len(earlier)
    assert f"{path}: {name} {len(earlier)} bytes".encode() in made.stdout and b"kept" in made.stdout


def test_a_run_beside_another_on_the_same_docroot_keeps_its_lines(releases, tmp_path, monkeypatch, capsys):
    """Two runs for two older releases at once: the second writes its index while the first is
    still making its deltas; the first's index then holds both runs' lines."""
    old, new, _, _ = releases
    docroot = tmp_path / "docroot"
    older = write_tree(tmp_path / "older", {"data/world.pak": (old / "data/world.pak").read_bytes()[:-4096] + b"o" * 4096})
    beside = []
    make_deltas = orvex_delta.make_deltas

    def the_other_run_ends_first(*args, **kwargs):
        if not beside:
            beside.append(run("delta", old, new, docroot))
        return make_deltas(*args, **kwargs)

    monkeypatch.setattr(orvex_delta, "make_deltas", the_other_run_ends_first)
    assert tool_main(["delta", str(older), str(new), str(docroot)]) == 0, capsys.readouterr().err
    assert beside and beside[0].returncode == 0, beside
    bases = {base for _, base in index_of(docroot)}
    assert bases == {sha((old / path).read_bytes()) for path in ("data/world.pak", "data/maps.pak", "data/table.pak",
                                                                 "bin/relocated.dll", "data/blocks.pak",
                                                                 "data/large.pak", "data/ends.pak",
                                                                 "old-place/moved.pak")} | {
        sha((older / "data/world.pak").read_bytes())}


def test_a_spoiled_delta_in_place_is_made_anew(releases, tmp_path):
    old, new, _, _ = releases
    docroot = tmp_path / "docroot"
    assert run("delta", old, new, docroot).returncode == 0
    (target, base), size = sorted(index_of(docroot).items())[0]
    delta = docroot / orvex_delta.delta_name(base, target)
    good = delta.read_bytes()
    delta.write_bytes(good[:-1])
    remade = run("delta", old, new, docroot)
    assert remade.returncode == 0, remade.stderr
    assert b"no end mark; written anew" in remade.stderr
    assert delta.read_bytes() == good


# ---- verify ---------------------------------------------------------------------------------------

@pytest.fixture
def signed_release(releases, tmp_path):
    """The new release as its docroot, signed, with the deltas beside its manifest."""
    old, new, _, _ = releases
    docroot = write_tree(tmp_path / "docroot", {path.relative_to(new).as_posix(): path.read_bytes()
                                                for path in new.rglob("*") if path.is_file()})
    manifest = docroot / "manifest.txt"
    assert run("generate", docroot, "-o", manifest).returncode == 0
    key = tmp_path / "key.pem"
    assert run("keygen", key).returncode == 0
    public = run("pubkey", key).stdout.decode().strip()
    assert run("sign", "--key", key, manifest).returncode == 0
    assert run("delta", old, new, docroot).returncode == 0
    return docroot, manifest, public


def corrupt_op(delta):
    data = bytearray(delta.read_bytes())
    data[92] = 0x51
    delta.write_bytes(bytes(data))


def cut_delta(delta):
    delta.write_bytes(delta.read_bytes()[:-10])


def remove_delta(delta):
    delta.unlink()


def append_garbage_line(delta):
    index = delta.parent.parent / "deltas.txt"
    index.write_bytes(index.read_bytes() + b"0123 not a line\n")


def swap_for_another_delta(delta):
    """Another delta's bytes under this one's name, listed with their size."""
    other = next(path for path in delta.parent.iterdir() if path != delta and path.suffix == ".delta")
    delta.write_bytes(other.read_bytes())
    index = delta.parent.parent / "deltas.txt"
    entries = orvex_delta.parse_index(index.read_bytes())
    base, target = delta.stem.split("-")
    entries[(target, base)] = other.stat().st_size
    index.write_bytes(orvex_delta.index_text(entries))


def corrupt_v2_codec(delta):
    corrupt_op(delta.with_suffix(".delta2"))


def v2_bytes_under_the_v1_name(delta):
    """A version 2 delta where the index lists version 1: a launcher reading version 1 refuses it."""
    v2 = delta.with_suffix(".delta2")
    delta.write_bytes(v2.read_bytes())
    index = delta.parent.parent / "deltas.txt"
    base, target = delta.stem.split("-")
    entries = orvex_delta.parse_index(index.read_bytes())
    entries[(target, base)] = v2.stat().st_size
    index.write_bytes(orvex_delta.index_text(entries, orvex_delta.parse_index(index.read_bytes(), 2)))


SPOILS = [(corrupt_op, "unknown op 0x51 at 92"), (cut_delta, "listed with"), (remove_delta, "but missing"),
          (append_garbage_line, "deltas.txt line"), (swap_for_another_delta, "its header names base"),
          (corrupt_v2_codec, ".delta2: unknown codec 0x51 in block 1"),
          (v2_bytes_under_the_v1_name, "unsupported version 2")]


@pytest.mark.parametrize("spoil, message", SPOILS, ids=[spoil.__name__ for spoil, _ in SPOILS])
def test_verify_checks_every_listed_delta(signed_release, spoil, message):
    docroot, manifest, public = signed_release
    clean = run("verify", "--public-key", public, manifest, docroot)
    assert clean.returncode == 0, clean.stderr
    first = sorted(index_of(docroot).items())[0][0]
    delta = docroot / orvex_delta.delta_name(first[1], first[0])
    spoil(delta)
    verified = run("verify", "--public-key", public, manifest)
    assert verified.returncode == 1
    assert message in verified.stderr.decode("utf-8"), verified.stderr


def test_delta_subcommand_explains_itself():
    shown = run("delta", "--help")
    assert shown.returncode == 0
    assert shown.stdout.startswith(b"usage: orvex-manifest delta")


def test_generate_leaves_the_deltas_out_and_publish_puts_them_in_place_before_the_manifest(signed_release, tmp_path):
    release, manifest, _ = signed_release
    regenerated = run("generate", release)
    assert regenerated.returncode == 0, regenerated.stderr
    assert b"deltas" not in regenerated.stdout
    served = tmp_path / "served"
    served.mkdir()
    published = run("publish", release, served)
    assert published.returncode == 0, published.stderr
    deltas = sorted(path.relative_to(release).as_posix() for path in (release / "deltas").iterdir())
    assert deltas
    for relative in deltas + ["deltas.txt", "manifest.txt"]:
        assert (served / relative).read_bytes() == (release / relative).read_bytes()
    # Published again, nothing of the release counts as stale.
    again = run("publish", release, served)
    assert again.returncode == 0, again.stderr
    assert b"stale" not in again.stdout, again.stdout


def test_files_moved_split_or_renamed_get_deltas_from_the_old_file_they_came_from(tmp_path):
    """Beyond the same path: the same bytes elsewhere need nothing (the launcher copies them), a file
    of the same name elsewhere is the base of a moved and changed one, and the old file sharing the
    most content that of each half of a split one; never a .config. An old launcher, which looks a
    line up by the target and its own file's hash at the same path, finds its own deltas alone."""
    rng = random.Random(23)
    first, second, world, code, keep = (rng.randbytes(n) for n in (2 * MIB, 3 * MIB // 2, 2 * MIB, MIB // 2, MIB))
    settings = rng.randbytes(MIB)
    old = write_tree(tmp_path / "old", {"data/big.pak": first + second, "data/world.pak": world,
                                        "bin/tool.dll": code, "data/keep.pak": keep, "settings/game.config": settings})
    new_files = {"data/big-1.pak": scattered_rewrite(first, rng, 2, 4096),
                 "data/big-2.pak": scattered_rewrite(second, rng, 2, 4096),
                 "maps/world.pak": world, "lib/tool.dll": code[:5000] + b"changed" + code[5007:],
                 "data/keep.pak": keep[:-10] + b"0123456789", "data/from-config.bin": settings[:-1] + b"x"}
    new = write_tree(tmp_path / "new", new_files)
    docroot = tmp_path / "docroot"
    made = run("delta", old, new, docroot)
    assert made.returncode == 0, made.stderr

    index = index_of(docroot)
    bases = {"data/big-1.pak": "data/big.pak", "data/big-2.pak": "data/big.pak", "lib/tool.dll": "bin/tool.dll",
             "data/keep.pak": "data/keep.pak"}
    assert sorted(index) == sorted((sha(new_files[path]), sha((old / base).read_bytes())) for path, base in bases.items())
    for path, base in bases.items():
        delta = docroot / orvex_delta.delta_name(sha((old / base).read_bytes()), sha(new_files[path]))
        assert delta.stat().st_size < len(new_files[path]) // 20, path
        orvex_delta.apply_delta(delta, old / base, tmp_path / "rebuilt")
        assert (tmp_path / "rebuilt").read_bytes() == new_files[path], path
    assert b"maps/world.pak: the bytes of data/world.pak, copied by the launcher, no delta" in made.stdout
    assert b"from data/big.pak" in made.stdout and b"from bin/tool.dll" in made.stdout
    # An old launcher's lookup: (target, the hash of its file at the same path) for every new path.
    found = {path: index.get((sha(data), sha((old / path).read_bytes())))
             for path, data in new_files.items() if (old / path).is_file()}
    assert found == {"data/keep.pak": index[(sha(new_files["data/keep.pak"]), sha(keep))]}
