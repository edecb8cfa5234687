"""publish: a release into the served folder, the manifest pair last."""

import hashlib
import os
import sys
from pathlib import Path

from ..base_command import Command
from ..delta import INDEX_NAME, is_release_material, release_material
from ..errors import ReleaseError
from ..files import file_sha256, read_bytes
from ..findings import ERROR
from ..keys import (SIGNATURE_SUFFIX, given_public_keys, public_key_from_hex, read_signature, signature_matches,
                    split_signatures)
from ..launcher_image import LauncherImage
from ..manifest import days_left, parse_manifest, read_expiry, refuse_byte_order_mark
from ..paths import unsafe_reason
from ..release_launcher import description, launcher_findings, read_launcher, served_launcher_findings


class Publish(Command):
    name = "publish"
    summary = "copy a release into the served folder, manifest last"
    description = ("Copies the files RELEASE_DIR/manifest.txt lists into DOCROOT (the folder the server serves at "
                   "the launcher's base URL), each under a temporary name, flushed, checked against its size and "
                   "hash, then renamed into place; then manifest.txt.sig, then manifest.txt. A launcher therefore "
                   "never sees a manifest whose files are not there. A file that does not match stops it before "
                   "anything is renamed, and so does a pair that does not verify: a .sig that none of the keys "
                   "(--public-key, else those of the release's own Orvex-Launcher.exe) verifies, a missing .sig "
                   "where a .sig is served or keys are known (unless --unsigned), and with no key at all a .sig "
                   "older than its manifest. The release's Orvex-Launcher.exe is read as check reads it (an error "
                   "stops publish), and compared with the served one (a lower version or another server is "
                   "warned about). Prints the paths whose bytes changed under the same name, which a cache or CDN "
                   "in front of DOCROOT must purge. Lists the files in DOCROOT that the release no longer lists; "
                   "--delete-stale removes them.")

    def add_arguments(self, parser):
        parser.add_argument("release", metavar="RELEASE_DIR", help="the client folder with its manifest.txt (and .sig)")
        parser.add_argument("docroot", metavar="DOCROOT")
        parser.add_argument("--delete-stale", action="store_true", help="remove files no release lists any longer")
        parser.add_argument("--manifest", metavar="FILE",
                            help="the release's manifest (and FILE.sig) when it lies outside RELEASE_DIR")
        parser.add_argument("--public-key", action="append", default=[], metavar="HEX",
                            help="a key the .sig must verify with, as 'pubkey' prints it (repeat, or separate by "
                                 "commas; default: the keys of the release's Orvex-Launcher.exe)")
        parser.add_argument("--unsigned", action="store_true",
                            help="the release has no .sig on purpose (launchers built without keys): publish it "
                                 "without one, and remove a served .sig after the manifest")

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
    launcher_keys = judge_launcher(release, docroot, files, manifest, read_signature(signature))
    judge_pair(args, manifest, read_signature(signature), signature, manifest_path, docroot,
               given_public_keys(args.public_key), launcher_keys)
    # The deltas and their index lie in the served folder beside the client's files and must be in
    # place before the manifest pair.
    extras = release_material(release)

    # Stale part files of an interrupted publish go first; nobody serves them to a launcher.
    for relative in served_files(docroot):
        if relative.endswith(PUBLISHING_SUFFIX):
            (docroot / relative).unlink()
    staged, unchanged, refused, made_folders = [], 0, [], []
    replaced = []  # served paths whose bytes change under the same name: caches in front must drop them
    try:
        for path, size, sha256 in files + [(relative, None, None) for relative in extras]:
            source, target = release / path, docroot / path
            if source.is_symlink() or not source.is_file():
                refused.append(f"{path}: listed but missing from {release}")
                continue
            if size is not None and same_file(target, size, sha256, source):
                unchanged += 1
                continue
            served_before = target.is_file() and not target.is_symlink() and not is_content_named(path)
            temporary, found, written = copy_to_staging(source, target, made_folders)
            staged.append((temporary, target))
            # A listed file is copied only when it changed; the index is copied every time.
            if served_before and (size is not None or file_sha256(target, lambda count: None) != found):
                replaced.append(path)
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
        if (docroot / name).is_file() and (docroot / name).read_bytes() != source.read_bytes():
            replaced.append(name)
        temporary, _, _ = copy_to_staging(source, docroot / name)
        os.replace(temporary, docroot / name)
    # An unsigned release's manifest is in place: a signature left beside it would be another
    # manifest's, which keyed launchers refuse; it goes last.
    served_signature = docroot / "manifest.txt.sig"
    unsigned_removed = args.unsigned and not signature.is_file() and served_signature.is_file()
    if unsigned_removed:
        served_signature.unlink()
        replaced.append("manifest.txt.sig")
    print(f"published {len(files)} files ({len(staged) - len(extras)} written, {unchanged} unchanged)"
          + (f" and {len(extras)} other" if extras else "") + ", then " + ", then ".join(name for _, name in pair)
          + (", then removed the served manifest.txt.sig" if unsigned_removed else ""))
    for path in replaced:
        print(f"purge: {path} (its bytes changed under the same name: purge it from every cache in front)")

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



def is_content_named(path):
    """A delta's name says its bytes: a cache may keep it for ever."""
    return path != INDEX_NAME and is_release_material(path)


def warn(text):
    print(f"orvex-manifest: publish: warning: {text}", file=sys.stderr)


def judge_launcher(release: Path, docroot: Path, files, manifest: bytes, signature):
    """Reads the release's Orvex-Launcher.exe as check does; its errors stop publish before anything
    is renamed, its warnings (and those against the served launcher) are printed. Its keys."""
    path, launcher = read_launcher(release, files)
    if launcher is None:
        return []
    for line in description(path, launcher):
        print(line, file=sys.stderr)
    findings = list(launcher_findings(path, launcher, manifest, signature))
    served = docroot / path
    if not launcher.fault and served.is_file() and not served.is_symlink():
        findings += served_launcher_findings(path, launcher, LauncherImage(served))
    for finding in findings:
        if finding.level != ERROR:
            warn(f"{finding.subject}: {finding.text}")
    errors = [finding for finding in findings if finding.level == ERROR]
    if errors:
        raise ReleaseError("nothing published, the release's launcher would lock players out:\n  "
                           + "\n  ".join(f"{finding.subject}: {finding.text}" for finding in errors))
    return [] if launcher.fault else launcher.keys


def judge_pair(args, manifest: bytes, signature, signature_path: Path, manifest_path: Path, docroot: Path,
               given_keys, launcher_keys):
    """Refuses, before anything is renamed, a manifest pair that keyed launchers would refuse: a
    .sig made for another manifest (publish after renew or generate without sign), or none where one
    is expected. Without any key to check against, a .sig older than its manifest is refused."""
    keys = given_keys or [(key, public_key_from_hex(key)) for key in launcher_keys]
    whose = "the given --public-key" if given_keys else "the keys of the release's Orvex-Launcher.exe"
    served_signature = (docroot / "manifest.txt.sig").is_file()
    if signature is None:
        if args.unsigned:
            return
        if served_signature or keys:
            reason = ("a manifest.txt.sig is served, and would stay beside the new manifest" if served_signature
                      else f"there are keys to sign with ({whose})")
            raise ReleaseError(f"nothing published: {signature_path} is missing and {reason}, so every keyed "
                               "launcher would refuse the release; sign it (sign --key KEY "
                               f"{manifest_path}), or give --unsigned if this release is meant to be unsigned")
        return
    if args.unsigned:
        raise ReleaseError(f"nothing published: --unsigned, but {signature_path} is there; remove one or the other")
    signatures, problem = split_signatures(signature)
    if problem:
        raise ReleaseError(f"nothing published: {signature_path}: {problem}; sign it again")
    if keys:
        if not any(signature_matches(manifest, one, key) for one in signatures for _, key in keys):
            raise ReleaseError(f"nothing published: {signature_path} does not verify {manifest_path} with "
                               f"{whose} (was the manifest changed by renew or generate after it was signed?); "
                               f"sign it again (sign --key KEY {manifest_path})")
        return
    if signature_path.stat().st_mtime < manifest_path.stat().st_mtime:
        raise ReleaseError(f"nothing published: {signature_path} is older than {manifest_path}, and there is no key "
                           "to verify it with (give --public-key, or list the launcher in the release), so it may be "
                           f"another manifest's; sign it again (sign --key KEY {manifest_path})")
    warn(f"{signature_path} was not verified: no key to check it against (give --public-key)")
