"""The client folder: its regular files as a manifest lists them, and a file against its entry."""
import os
from pathlib import Path

from .delta import INDEX_NAME, is_release_material
from .files import file_sha256
from .findings import ERROR, PART_SUFFIX, WARNING, Finding
from .paths import unsafe_reason

# Written by the launcher or the tool beside the client's files, never part of the client itself.
NOT_CLIENT_FILES = {"manifest.txt", "manifest.txt.sig"}
LEFT_OUT_PART = "left out: a name ending in '.part' is the launcher's part file; rename it if players need it"
# The served folder's deltas.txt and deltas/<base>-<target>.delta are the deltas a launcher reads,
# never client files: the delta command writes them into the release, publish copies them as deltas.
LEFT_OUT_INDEX = ("left out: on the server this name is the index of deltas the launcher reads, so a client file of "
                  "that name never reaches players; nothing to do when the delta command wrote it, else rename it")
LEFT_OUT_DELTA = ("left out: on the server this name is a delta the launcher reads, so a client file of that name "
                  "never reaches players; nothing to do when the delta command wrote it, else rename it")


class FolderScan:
    """The regular files of a client folder (relative '/' path, local Path, size), sorted by path in
    code-point order, and findings for what is not a regular file. Symbolic links are reported and
    never followed: a link to a file outside the folder would publish whatever it points to."""

    def __init__(self, folder: Path, leave_out=()):
        self.files, self.findings = [], []
        self.leave_out = {Path(item).resolve() for item in leave_out}
        self._walk(folder, "")
        self.files.sort(key=lambda item: item[0])
        names = {relative for relative, _, _ in self.files}
        kept = []
        for relative, local, size in self.files:
            if relative in NOT_CLIENT_FILES:
                continue
            if is_release_material(relative):
                self.findings.append(Finding(WARNING, relative, LEFT_OUT_DELTA if relative != INDEX_NAME else LEFT_OUT_INDEX))
                continue
            if relative.endswith(PART_SUFFIX):
                # A launcher's leftover beside its file; alone it may be a client file that would never install.
                if relative[:-len(PART_SUFFIX)] not in names:
                    self.findings.append(Finding(WARNING, relative, LEFT_OUT_PART))
                continue
            kept.append((relative, local, size))
        self.files = kept

    def _walk(self, folder: Path, prefix: str):
        try:
            entries = sorted(os.scandir(folder), key=lambda entry: entry.name)
        except OSError as error:
            self.findings.append(Finding(ERROR, prefix.rstrip("/") or str(folder), f"cannot be read ({error.strerror})"))
            return
        if not entries and prefix:
            self.findings.append(Finding(WARNING, prefix, "an empty folder: a manifest lists files only, so players never "
                                                          "get it; put a file in it if the client needs it, or remove it"))
        for entry in entries:
            relative = prefix + entry.name
            local = Path(entry.path)
            if entry.is_symlink():
                self.findings.append(Finding(ERROR, relative, f"a symbolic link (to {os.readlink(entry.path)}), not followed, "
                                                              "so players never get it; put the file itself there "
                                                              "(cp -L) or remove the link"))
            elif entry.is_dir(follow_symlinks=False):
                self._walk(local, relative + "/")
            elif not entry.is_file(follow_symlinks=False):
                self.findings.append(Finding(ERROR, relative, "not a regular file, so players never get it; remove it"))
            elif local.resolve() not in self.leave_out:
                self.files.append((relative, local, entry.stat(follow_symlinks=False).st_size))


def file_problem(folder: Path, path, size, sha256):
    """Why the folder's file does not match its entry, or None."""
    reason = unsafe_reason(path)
    if reason:
        return f"{path}: skipped by the launcher (the path {reason})"
    local = folder / path.replace("\\", "/")
    if local.is_symlink() or not local.is_file():
        return f"{path}: listed but missing from the folder"
    actual = local.stat().st_size
    if actual != size:
        return f"{path}: listed with {size} bytes, the file has {actual}"
    if sha256 is not None:
        found = file_sha256(local, lambda count: None)
        if found != sha256:
            return f"{path}: listed with sha256 {sha256}, the file has {found}"
    return None

