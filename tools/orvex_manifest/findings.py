"""Findings: what a player's launcher or Windows will trip over in a release, and what to do about it."""
from .files import mib
from .paths import local_file_key, segments, unsafe_reason, wide_length

MAX_PATH_CHARS = 259
DEFAULT_INSTALL_PREFIX = "C:\\Users\\" + "u" * 20 + "\\AppData\\Local\\Programs\\Orvex\\"
DEFAULT_INSTALL_SHOWN = "C:\\Users\\<20-char user name>\\AppData\\Local\\Programs\\Orvex\\"
ERROR, WARNING = "error", "warning"
# Characters Windows refuses in a file name (':' and the control characters make a path unsafe,
# which the launcher skips before it ever tries).
WINDOWS_REFUSES = '?*<>"|'
PART_SUFFIX = ".part"
# Names in the install folder that are the launcher's own, in the form local_file_key gives them.
LAUNCHER_OWN_KEYS = {"ORVEX-LAUNCHER.STATE", "ORVEX-LAUNCHER.STATE.TMP", "ORVEX-LAUNCHER.EXE.OLD"}
# Every temporary file the launcher makes in the install folder ends so (its record's temporary file,
# a part file's side files): launchers skip an entry whose last name part ends so.
LAUNCHER_TEMP_SUFFIX = ".ORVEX-TMP"
SHORTEST_INSTALL_PREFIX = "C:\\Users\\u\\AppData\\Local\\Programs\\Orvex\\"
DEFAULT_INSTALL_NOTE = f"under the default install folder {DEFAULT_INSTALL_SHOWN}"


class Finding:
    """One thing a player's launcher or Windows will trip over: an error when a player's run fails
    or a file never installs, a warning for the rest. `text` says what happens and what to do."""

    def __init__(self, level, subject, text):
        self.level, self.subject, self.text = level, subject, text

    def __str__(self):
        return f"{self.level}: {self.subject}: {self.text}"


def errors_in(findings):
    return [finding for finding in findings if finding.level == ERROR]


def part_file_findings(path: str):
    """The part file must fit in MAX_PATH under the default install folder, or the player's run
    fails at this file: for every player when even a one-letter user name is too long, otherwise
    for those whose user name is long enough."""
    tail = path.replace("/", "\\") + PART_SUFFIX
    shortest = wide_length(SHORTEST_INSTALL_PREFIX + tail)
    if shortest > MAX_PATH_CHARS:
        yield Finding(ERROR, path, f"its part file takes {shortest} characters under the default install folder even for "
                                   f"a one-letter user name, over {MAX_PATH_CHARS}: the run fails there for every player "
                                   f"who keeps that folder; shorten the path by {shortest - MAX_PATH_CHARS} characters")
        return
    typical = wide_length(DEFAULT_INSTALL_PREFIX + tail)
    if typical > MAX_PATH_CHARS:
        longest_name = 1 + MAX_PATH_CHARS - shortest
        yield Finding(WARNING, path, f"its part file takes {typical} characters {DEFAULT_INSTALL_NOTE}, over "
                                     f"{MAX_PATH_CHARS}: the run fails there for players whose user name has more than "
                                     f"{longest_name} characters; shorten the path by {typical - MAX_PATH_CHARS} characters")


def name_findings(path: str):
    """What the launcher and Windows make of a listed name. The launcher skips unsafe paths, escapes
    every other character in the file's URL ('%', '#' and '?' included) and hands the name to
    Windows, which refuses some characters and drops trailing dots and spaces."""
    reason = unsafe_reason(path)
    if reason:
        yield Finding(ERROR, path, f"the launcher skips it (the path {reason}), so players never get it; rename it")
        return
    if local_file_key(path) in LAUNCHER_OWN_KEYS or local_file_key(path).endswith(LAUNCHER_TEMP_SUFFIX):
        yield Finding(ERROR, path, "the launcher keeps its own files under this name (its install record, its "
                                   "temporary files, or the copy of itself it sets aside while it updates itself) "
                                   "and skips the entry, so "
                                   "players never get it; rename it")
        return
    refused = sorted({char for char in path if char in WINDOWS_REFUSES})
    if refused:
        shown = " ".join(f"'{char}'" for char in refused)
        yield Finding(ERROR, path, f"Windows refuses {shown} in a file name, so every player's run fails at this file; "
                                   "rename it")
    if "\\" in path:
        yield Finding(WARNING, path, f"'\\' separates folders on Windows: players get "
                                     f"'{path.replace(chr(92), '/')}'; rename it")
    for segment in segments(path):
        if short_name_shape(segment):
            yield Finding(WARNING, path, f"'{segment}' has the shape of a Windows short (8.3) name: where the player's "
                                         "disk makes short names, such a name can open another file of the install "
                                         "folder (a player's settings, the launcher's own files); rename it without '~'")
        if segment != segment.rstrip(". "):
            yield Finding(WARNING, path, f"the segment '{segment}' ends in a dot or space, which Windows drops: players get "
                                         f"'{segment.rstrip('. ')}'; rename it")
    yield from part_file_findings(path)


def short_name_shape(segment: str):
    """A '~' in a name part of at most eight characters (before the extension), as in CLIENT~1.CON or
    Wine's CLIE~PVT.CON."""
    name = segment.rsplit(".", 1)[0] if "." in segment[1:] else segment
    return "~" in name and len(name) <= 8


# The files the launcher itself looks for in the install folder.
CLIENT_EXE = "Orvex.exe"
UI_MARKERS = ("ui/ui.pak", "ui/index.html")


def client_shape_findings(paths):
    """What the launcher needs to find among a release's listed paths."""
    keys = {local_file_key(path) for path in paths}
    if local_file_key(CLIENT_EXE) not in keys:
        yield Finding(ERROR, CLIENT_EXE, "not listed: the launcher starts the game from Orvex.exe in the install "
                                         "folder, so every player's run ends without the game (\"Orvex.exe не найден в "
                                         "папке установки.\"); put the client's Orvex.exe at the top of the folder and "
                                         "regenerate the manifest")
    if not any(local_file_key(marker) in keys for marker in UI_MARKERS):
        yield Finding(WARNING, UI_MARKERS[0], f"neither {UI_MARKERS[0]} nor {UI_MARKERS[1]} is listed: the launcher "
                                              "takes its folder for an installed client only when one of them is "
                                              "there, so it never updates in place and shows the install window at "
                                              "every start; add the client's ui/ui.pak and regenerate the manifest")
    for path in paths:
        served = path.replace("\\", "/")
        if served.startswith("deltas/"):
            yield Finding(WARNING, path, "on the server, deltas/ holds the deltas the launcher reads: a client file "
                                         "there shares their folder and, with a delta's name, their URL; move it to "
                                         "another folder")
        elif served == "deltas.txt":
            yield Finding(WARNING, path, "on the server, deltas.txt is the index of deltas the launcher reads: this "
                                         "client file takes its URL, so no launcher finds a delta; rename it")


def duplicate_finding(path: str, first: str):
    return Finding(ERROR, path, f"names the same Windows file as {first} (case, trailing dots and spaces ignored): "
                                "the launcher installs only the first listed, never this one; rename one of them")


def utf8_findings(relative: str):
    try:
        relative.encode("utf-8")
    except UnicodeEncodeError:
        shown = relative.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        return [Finding(ERROR, shown, "the name is not valid UTF-8, which a manifest cannot carry; rename it")]
    return []


def folder_name_findings(relatives):
    """The findings of the names generate would list."""
    found, seen = [], {}
    for relative in relatives:
        bad_encoding = utf8_findings(relative)
        if bad_encoding:
            found += bad_encoding
            continue
        if relative.startswith("#"):
            found.append(Finding(ERROR, relative, "a manifest line that begins with '#' is a comment, so the launcher never "
                                                  "installs this file; rename it"))
            continue
        found += name_findings(relative)
        key = local_file_key(relative)
        if key in seen:
            found.append(duplicate_finding(relative, seen[key]))
        seen.setdefault(key, relative)
    return found


def report(findings, stream):
    for finding in findings:
        print(finding, file=stream)


def summary(findings, files, total):
    errors, warnings = len(errors_in(findings)), len(findings) - len(errors_in(findings))
    size = f"{len(files)} files, {mib(total)} MiB"
    if errors:
        return f"{errors} error(s), {warnings} warning(s)"
    if warnings:
        return f"no errors, {warnings} warning(s): {size}"
    return f"clean: {size}"

