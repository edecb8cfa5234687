"""Which old file a new one is best made from, when it does not lie at the same path in the older
release: the same bytes anywhere (the launcher copies the player's own file, nothing to publish),
else a file of the same name elsewhere (moved and changed), else the old file that shares the most
content with it (a file split off another, or two merged into one).

Shared content is found by samples: of the hash of the 16 bytes at every position, those whose top
SAMPLE_BITS bits are zero. The rule depends on the bytes alone, so equal content gives the same
samples in both files wherever it lies in them, about one per 2**SAMPLE_BITS bytes (64 Ki of them,
512 KiB, for a 64 MiB file)."""
from pathlib import PurePosixPath

from . import delta as deltas

SAMPLE_BITS = 10
KEY = 16
# A base must share at least this part of the new file's samples: less is chance, or too little to pay.
LEAST_SHARED = 1 / 20


def content_samples(path):
    """The sorted distinct samples of a file's content (a numpy array of 64-bit words)."""
    np = deltas.numpy()
    mapped = deltas.Mapped(path)
    try:
        found = []
        positions = mapped.size - KEY + 1
        for start in range(0, max(positions, 0), deltas.BLOCK):
            count = min(deltas.BLOCK, positions - start)
            hashes = deltas.key_hashes(mapped, start, count, 1, KEY)
            found.append(hashes[(hashes >> np.uint64(64 - SAMPLE_BITS)) == 0])
            mapped.release(start, start + count + KEY)
        return np.unique(np.concatenate(found)) if found else np.zeros(0, np.uint64)
    finally:
        mapped.close()


def shared(a, b):
    np = deltas.numpy()
    return int(np.intersect1d(a, b, assume_unique=True).size)


class OldRelease:
    """The older release's files that may be bases (never a .config), by hash, by name, and by content
    samples made once each, when a new file first asks."""

    def __init__(self, files, hashes, pool, kept=()):
        self.files = files      # relative -> local path
        self.hashes = hashes    # relative -> hex SHA-256
        self.pool = pool
        # Old files the new release keeps as they are: not searched for content (a file split off
        # one of them would be a copy of its bytes, which the launcher has anyway), so that a
        # release with one new file never reads every unchanged old file again.
        self.kept = set(kept)
        self.by_hash, self.by_name = {}, {}
        for relative in sorted(files):
            self.by_hash.setdefault(hashes[relative], relative)
            self.by_name.setdefault(PurePosixPath(relative).name, []).append(relative)
        self.samples = None

    def same_bytes(self, target_hash):
        return self.by_hash.get(target_hash)

    def same_name(self, relative, size):
        """Old files of relative's name at other paths, the nearest in size first."""
        found = [old for old in self.by_name.get(PurePosixPath(relative).name, ()) if old != relative]
        return sorted(found, key=lambda old: (abs(self.files[old].stat().st_size - size), old))

    def most_shared(self, new_local):
        """The old file (changed or gone in the new release) sharing the most sampled content with
        new_local, when it shares enough."""
        if self.samples is None:
            names = sorted(old for old in self.files if old not in self.kept)
            self.samples = dict(zip(names, self.pool.map(lambda old: content_samples(self.files[old]), names)))
        wanted = content_samples(new_local)
        if not len(wanted):
            return None
        best, best_count = None, 0
        for old, samples in self.samples.items():
            count = shared(wanted, samples)
            if count > best_count:
                best, best_count = old, count
        return best if best_count >= max(2, LEAST_SHARED * len(wanted)) else None
