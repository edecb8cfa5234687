"""The launcher a release lists (Orvex-Launcher.exe): every player's launcher replaces itself with
it, so a release whose launcher cannot run, holds none of the keys that signed the manifest, or
points at another server locks players out at their next start. check, verify and publish read it
here and say what it holds."""
from pathlib import Path

from .findings import ERROR, WARNING, Finding
from .keys import fingerprint, public_key_from_hex, signature_matches, split_signatures
from .launcher_image import LAUNCHER_KEY, LauncherImage
from .paths import local_file_key

BUILD = "./dev release --url URL --keys KEY[,KEY...]"


def listed_launcher(entries):
    """The entry path of the release's launcher (the top-level Orvex-Launcher.exe), or None."""
    return next((path for path, _, _ in entries if local_file_key(path) == LAUNCHER_KEY), None)


def read_launcher(folder: Path, entries):
    """(entry path, LauncherImage) of the launcher the release lists, when its file is in folder;
    (entry path or None, None) otherwise (a missing file is reported where files are compared)."""
    path = listed_launcher(entries)
    local = folder / path.replace("\\", "/") if path is not None else None
    if local is None or local.is_symlink() or not local.is_file():
        return path, None
    return path, LauncherImage(local)


def description(path, launcher: LauncherImage):
    """The lines ./dev release prints for a launcher, for the one a release lists."""
    return [f"release's launcher {path}: {launcher.server_line()}",
            f"release's launcher {path}: version {launcher.version}"]


def signed_by_its_keys(launcher: LauncherImage, manifest: bytes, signature):
    """Whether one of the launcher's keys made one of the signatures."""
    signatures, _ = split_signatures(signature) if signature is not None else (None, None)
    keys = [public_key_from_hex(key) for key in launcher.keys]
    return any(signature_matches(manifest, one, key) for one in signatures or [] for key in keys)


def launcher_findings(path, launcher: LauncherImage, manifest: bytes, signature):
    """What breaks players when their launchers replace themselves with this one. signature: the
    .sig bytes, or None when the manifest has none."""
    if launcher.fault:
        yield Finding(ERROR, path, f"not a 64-bit Windows GUI program ({launcher.fault}): every player's launcher "
                                   "would replace itself with a file that cannot start, and the shortcut would no "
                                   f"longer reach the game; put in the release the launcher that {BUILD} builds")
        return
    if not launcher.urls:
        yield Finding(WARNING, path, "no server address found in it, so it is no launcher ./dev release built; "
                                     f"put in the release the launcher that {BUILD} builds")
    if launcher.keys and not signed_by_its_keys(launcher, manifest, signature):
        prints = ", ".join(fingerprint(key) for key in launcher.keys)
        what = ("the manifest has no signature" if signature is None
                else "none of them signed this manifest (was it changed by renew or generate after sign?)")
        yield Finding(ERROR, path, f"built with the key(s) {prints}, but {what}: once a player's launcher has "
                                   "replaced itself with it, it refuses this release and every later one signed the "
                                   "same way, and players are locked out; sign the manifest with one of its keys, or "
                                   f"put in the release a launcher built with the signing key ({BUILD})")


def served_launcher_findings(path, launcher: LauncherImage, served: LauncherImage):
    """publish's warnings against the launcher the server holds now."""
    ours, theirs = launcher.version_numbers(), served.version_numbers()
    if ours is not None and theirs is not None and ours < theirs:
        yield Finding(WARNING, path, f"version {launcher.version} is lower than the served launcher's "
                                     f"{served.version}: players' launchers go back to {launcher.version}; build it with "
                                     "a higher --version unless that is meant")
    if launcher.url and served.url and launcher.url != served.url:
        yield Finding(WARNING, path, f"points at {launcher.url}, the served launcher at {served.url}: once players' "
                                     f"launchers have replaced themselves with it, they fetch every release from "
                                     f"{launcher.url}; make sure that server serves this one")
