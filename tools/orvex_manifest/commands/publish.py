"""publish: a release into the served folder, the manifest pair last."""

import hashlib
import os
from pathlib import Path

from ..base_command import Command
from ..delta import release_material
from ..errors import ReleaseError
from ..files import file_sha256, read_bytes
from ..keys import SIGNATURE_SUFFIX
from ..manifest import days_left, parse_manifest, read_expiry, refuse_byte_order_mark
from ..paths import unsafe_reason


class Publish(Command):
    name = "publish"
    summary = "copy a release into the served folder, manifest last"
    description = ("Copies the files RELEASE_DIR/manifest.txt lists into DOCROOT (the folder the server serves at "
                   "the launcher's base URL), each under a temporary name, flushed, checked against its size and "
                   "hash, then renamed into place; then manifest.txt.sig, then manifest.txt. A launcher therefore "
                   "never sees a manifest whose files are not there. A file that does not match stops it before "
                   "anything is renamed. Lists the files in DOCROOT that the release no longer lists; "
                   "--delete-stale removes them.")

    def add_arguments(self, parser):
        parser.add_argument("release", metavar="RELEASE_DIR", help="the client folder with its manifest.txt (and .sig)")
        parser.add_argument("docroot", metavar="DOCROOT")
        parser.add_argument("--delete-stale", action="store_true", help="remove files no release lists any longer")
        parser.add_argument("--manifest", metavar="FILE",
                            help="the release's manifest (and FILE.sig) when it lies outside RELEASE_DIR")

    def run(self, args):
        return publish(args)


PUBLISHING_SUFFIX = ".orvex-publishing"


def staging_name(target: Path):
    return target.with_name(f".{target.name}{PUBLISHING_SUFFIX}")


def copy_to_staging(source: Path, target: Path, made_folders=None):
    """Copies source beside target under a temporary name, flushed to disk; its SHA-256 and size.
    Folders it has to make are added to made_folders, outermost first."""
    missing = [folder for folder in [target.parent, *target.parent.parents] if not folder.exists()]
    target.parent.mkdir(parents=True, exist_ok=True)
    if made_folders is not None:
        made_folders.extend(reversed(missing))
    staged = staging_name(target)
    digest, size = hashlib.sha256(), 0
    try:
        with open(source, "rb") as reader, open(staged, "wb") as writer:
            while chunk := reader.read(1024 * 1024):
                digest.update(chunk)
                writer.write(chunk)
                size += len(chunk)
            writer.flush()
            os.fsync(writer.fileno())
        os.chmod(staged, 0o644)
    except BaseException:
        staged.unlink(missing_ok=True)
        raise
    return staged, digest.hexdigest(), size


def same_file(target: Path, size, sha256, source: Path):
    """Whether the served file already holds the release's bytes, so it need not be written again."""
    if target.is_symlink() or not target.is_file() or target.stat().st_size != size:
        return False
    wanted = sha256 if sha256 is not None else file_sha256(source, lambda count: None)
    return file_sha256(target, lambda count: None) == wanted


def served_files(docroot: Path):
    found = []
    for folder, directories, names in os.walk(docroot):
        for name in names:
            found.append((Path(folder) / name).relative_to(docroot).as_posix())
    return found


def publish(args):
    release, docroot = Path(args.release), Path(args.docroot)
    if not release.is_dir():
        raise ReleaseError(f"{release} is not a folder")
    if not docroot.is_dir():
        raise ReleaseError(f"{docroot} is not a folder (the one the server serves at the launcher's base URL)")
    manifest_path = Path(args.manifest) if args.manifest else release / "manifest.txt"
    manifest = read_bytes(manifest_path)
    refuse_byte_order_mark(manifest, manifest_path)
    expiry = read_expiry(manifest)
    if expiry is not None and days_left(expiry) <= 0:
        raise ReleaseError(f"the manifest expired at {expiry:%Y-%m-%dT%H:%M:%SZ}: renew --expires DAYS and sign it first")
    signature = Path(str(manifest_path) + SIGNATURE_SUFFIX)
    files, seen = [], set()
    for path, size, sha256 in parse_manifest(manifest):
        if unsafe_reason(path) is None and path not in seen:
            seen.add(path)
            files.append((path, size, sha256))
    # The deltas and their index lie in the served folder beside the client's files and must be in
    # place before the manifest pair.
    extras = release_material(release)

    # Stale part files of an interrupted publish go first; nobody serves them to a launcher.
    for relative in served_files(docroot):
        if relative.endswith(PUBLISHING_SUFFIX):
            (docroot / relative).unlink()
    staged, unchanged, refused, made_folders = [], 0, [], []
    try:
        for path, size, sha256 in files + [(relative, None, None) for relative in extras]:
            source, target = release / path, docroot / path
            if source.is_symlink() or not source.is_file():
                refused.append(f"{path}: listed but missing from {release}")
                continue
            if size is not None and same_file(target, size, sha256, source):
                unchanged += 1
                continue
            temporary, found, written = copy_to_staging(source, target, made_folders)
            staged.append((temporary, target))
            if size is not None and written != size:
                refused.append(f"{path}: listed with {size} bytes, the file has {written}")
            elif sha256 is not None and found != sha256:
                refused.append(f"{path}: listed with sha256 {sha256}, the file has {found}")
        if refused:
            raise ReleaseError("nothing published, the release does not match its manifest:\n  " + "\n  ".join(refused))
    except BaseException:
        # A refused release leaves the served folder as it was.
        for temporary, _ in staged:
            temporary.unlink(missing_ok=True)
        for folder in reversed(made_folders):
            if folder.is_dir() and not any(folder.iterdir()):
                folder.rmdir()
        raise
    # The files, each renamed into place whole; then the signature; the manifest last, so a
    # launcher never reads a manifest whose files or signature are not there yet.
    for temporary, target in staged:
        os.replace(temporary, target)
    pair = ([(signature, "manifest.txt.sig")] if signature.is_file() else []) + [(manifest_path, "manifest.txt")]
    for source, name in pair:
        temporary, _, _ = copy_to_staging(source, docroot / name)
        os.replace(temporary, docroot / name)
    print(f"published {len(files)} files ({len(staged) - len(extras)} written, {unchanged} unchanged)"
          + (f" and {len(extras)} other" if extras else "") + ", then " + ", then ".join(name for _, name in pair))

    kept = {path for path, _, _ in files} | set(extras) | {name for _, name in pair}
    kept |= set(release_material(docroot))  # not stale although no manifest lists them
    stale = sorted(relative for relative in served_files(docroot) if relative not in kept)
    for relative in stale:
        if args.delete_stale:
            (docroot / relative).unlink()
            print(f"deleted stale: {relative}")
        else:
            print(f"stale: {relative} (no release lists it any longer)")
    if args.delete_stale:
        for folder, _, _ in sorted(os.walk(docroot), key=lambda item: -len(item[0])):
            if Path(folder) != docroot and not os.listdir(folder):
                os.rmdir(folder)
    elif stale:
        print(f"{len(stale)} stale file(s): --delete-stale removes them")
    return 0

