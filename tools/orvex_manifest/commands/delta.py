"""delta: the deltas from an older release to a new one, and their index."""
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from .. import delta as deltas
from ..delta_v2 import VERSION as V2
from ..base_command import Command
from ..errors import ReleaseError
from ..files import Progress, write_atomically
from ..folder import FolderScan
from ..pairing import OldRelease


class Delta(Command):
    name = "delta"
    summary = "write the deltas from an older release to a new one"
    description = ("Writes deltas/<base sha256>-<target sha256>.delta under DOCROOT for every file of NEW_DIR "
                   "that lies at the same path in OLD_DIR with other bytes, and for every other new file whose "
                   "bytes no old file holds from the old file of the same name elsewhere or, failing that, the "
                   "one sharing the most content with it (a file moved, split or merged), unless the delta "
                   "would be larger than half the file (or either file ends in .config), and beside each the "
                   "compressed version 2 delta (.delta2) where that is smaller, and merges their lines into "
                   "DOCROOT/deltas.txt, keeping the lines already there. Run it once per older release to "
                   "keep; a delta already in place is kept as it is. Upload deltas/ before deltas.txt. "
                   "Progress goes to standard error when it takes over a second. See docs/delta-format.md.")

    def add_arguments(self, parser):
        parser.add_argument("old", metavar="OLD_DIR", help="an older release of the client, as players have it")
        parser.add_argument("new", metavar="NEW_DIR", help="the new release of the client")
        parser.add_argument("docroot", metavar="DOCROOT", help="the folder served at the launcher's base URL")
        parser.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")

    def run(self, args):
        old_dir, new_dir, docroot = Path(args.old), Path(args.new), Path(args.docroot)
        for folder in (old_dir, new_dir):
            if not folder.is_dir():
                raise ReleaseError(f"{folder} is not a folder")
        docroot.mkdir(parents=True, exist_ok=True)
        index_path = docroot / deltas.INDEX_NAME
        ours = {}  # this run's lines
        ours_v2 = {}
        old_files = {relative: local for relative, local, _ in FolderScan(old_dir).files
                     if not relative.endswith(deltas.NEVER_PATCHED_SUFFIX)}
        new_files = [(relative, local) for relative, local, _ in FolderScan(new_dir).files
                     if not relative.endswith(deltas.NEVER_PATCHED_SUFFIX)]
        made = 0
        with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
            try:
                old_hashes, new_hashes = self.hashes(old_files, new_files, pool, not args.quiet)
                kept = [relative for relative in old_files if new_hashes.get(relative) == old_hashes[relative]]
                old = OldRelease(old_files, old_hashes, pool, kept)
                pairs = self.pairs(old, new_files, new_hashes)
            except OSError as error:
                raise ReleaseError(f"{error.filename}: {error.strerror}") from None
            sizes = [(old_local.stat().st_size, new_local.stat().st_size) for _, _, old_local, new_local in pairs]
            progress = Progress(len(pairs), sum(a + b for a, b in sizes), not args.quiet)
            done = [0, 0]

            def step(count):
                done[1] += count
                progress.update(done[0], done[1])

            for (relative, old_relative, old_local, new_local), (old_size, new_size) in zip(pairs, sizes):
                finished = done[1] + old_size + new_size
                base_hash, target_hash = old_hashes[old_relative], new_hashes[relative]
                try:
                    size, state = deltas.existing_delta(docroot, base_hash, target_hash, new_size)
                    size_v2, state_v2 = deltas.existing_delta(docroot, base_hash, target_hash, new_size, V2)
                    # Both versions of a pair come of one plan: only those not in place already.
                    wanted = tuple(version for version, known in ((1, size), (V2, size_v2)) if known is None)
                    if wanted:
                        _, _, made_now = deltas.make_deltas(old_local, new_local, docroot, pool, step,
                                                            (base_hash, target_hash), versions=wanted)
                        size = made_now.get(1, size)
                        size_v2 = made_now.get(V2, size_v2)
                        state = state if 1 not in wanted else "written" if size is not None else "too big"
                        state_v2 = state_v2 if V2 not in wanted else "written"
                except deltas.DeltaFault as fault:
                    raise ReleaseError(str(fault)) from None
                except OSError as error:
                    raise ReleaseError(f"{relative}: {error.strerror}") from None
                done[0] += 1
                done[1] = finished
                progress.update(done[0], done[1])
                base = "" if old_relative == relative else f" from {old_relative}"
                if state == "too big":
                    print(f"{relative}: no delta{base}, it would be larger than half the file")
                if size_v2 is not None:
                    ours_v2[(target_hash, base_hash)] = size_v2
                    made += size is None
                    print(f"{relative}: {deltas.delta_name(base_hash, target_hash, V2)} {size_v2} bytes "
                          f"({100 * size_v2 / max(new_size, 1):.1f} % of the file){base}, {state_v2}")
                if size is None:
                    continue
                ours[(target_hash, base_hash)] = size
                made += 1
                print(f"{relative}: {deltas.delta_name(base_hash, target_hash)} {size} bytes "
                      f"({100 * size / max(new_size, 1):.1f} % of the file){base}, {state}")
        progress.update(done[0], done[1], final=True)
        # The index as it is now, not as it was when this run began: a run for another older
        # release may have written it meanwhile (one per release, side by side), and its lines
        # stay. This run's lines win for the same pair.
        text = index_path.read_bytes() if index_path.is_file() else b""
        entries, entries_v2 = deltas.parse_index(text), deltas.parse_index(text, V2)
        entries.update(ours)
        entries_v2.update(ours_v2)
        for version, listed in ((1, entries), (V2, entries_v2)):
            for target_hash, base_hash in [pair for pair in listed
                                           if not (docroot / deltas.delta_name(*pair[::-1], version)).is_file()]:
                # A launcher would fetch it, find nothing and fall back; better not to list it at all.
                print(f"orvex-manifest: warning: {deltas.delta_name(base_hash, target_hash, version)} is listed but "
                      "missing; its line is left out", file=sys.stderr)
                del listed[(target_hash, base_hash)]
        text = deltas.index_text(entries, entries_v2)
        if len(text) > deltas.INDEX_LIMIT and entries_v2:
            # Launchers read no line at all of an index over the limit: the version 1 lines, which
            # every launcher reads, go before the version 2 ones.
            print(f"orvex-manifest: warning: {deltas.INDEX_NAME} would be over {deltas.INDEX_LIMIT >> 20} MiB "
                  "with its version 2 lines; they are left out", file=sys.stderr)
            entries_v2 = {}
            text = deltas.index_text(entries)
        if len(text) > deltas.INDEX_LIMIT:
            print(f"orvex-manifest: warning: {deltas.INDEX_NAME} is over {deltas.INDEX_LIMIT >> 20} MiB: launchers "
                  "read no deltas from it; keep deltas for fewer older releases", file=sys.stderr)
        # The index goes last: it never names a delta that is not in place.
        write_atomically(index_path, text)
        print(f"{deltas.INDEX_NAME}: {len(entries)} entries, {len(entries_v2)} of version 2, "
              f"{made} from these releases")
        return 0

    @staticmethod
    def hashes(old_files, new_files, pool, shown):
        """The SHA-256 of every old and new file, by relative path, read side by side on the pool."""
        jobs = [(old_files, relative, local) for relative, local in old_files.items()]
        jobs += [(None, relative, local) for relative, local in new_files]
        progress = Progress(len(jobs), sum(local.stat().st_size for _, _, local in jobs), shown)
        old_hashes, new_hashes, done = {}, {}, [0, 0]
        for (side, relative, local), digest in zip(jobs, pool.map(lambda job: deltas.file_sha256(job[2]), jobs)):
            (old_hashes if side is old_files else new_hashes)[relative] = digest
            done[0] += 1
            done[1] += local.stat().st_size
            progress.update(*done)
        progress.update(*done, final=True)
        return old_hashes, new_hashes

    @staticmethod
    def pairs(old, new_files, new_hashes):
        """(new relative, old relative, old local, new local) of every delta worth trying: the same
        path with other bytes; for a new path whose bytes no old file holds, the old file of the same
        name elsewhere, else the one sharing the most content."""
        found = []
        for relative, new_local in new_files:
            target_hash = new_hashes[relative]
            if relative in old.files:
                if old.hashes[relative] != target_hash:
                    found.append((relative, relative, old.files[relative], new_local))
                continue
            copied = old.same_bytes(target_hash)
            if copied is not None:
                # A launcher that has those bytes under the old path copies them: nothing to fetch.
                print(f"{relative}: the bytes of {copied}, copied by the launcher, no delta")
                continue
            size = new_local.stat().st_size
            bases = old.same_name(relative, size)[:1] or [old.most_shared(new_local)]
            for base in bases:
                if base is not None:
                    found.append((relative, base, old.files[base], new_local))
        return found
