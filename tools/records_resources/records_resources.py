"""The records resources the build lays beside its programs, and their manifests.

    records_resources.py assemble --interpreter /usr/bin/python3.11 --stdlib /usr/lib/python3.11 --output DIR
    records_resources.py lay --source DIR --destination DIR
    records_resources.py manifests --local-records DIR --runtime DIR --output FILE.cpp

`assemble` builds the self-contained Python runtime folder from Debian's own Python 3.11:
the interpreter as "python3" (0755), the pure-Python standard library in "python311.zip",
the extension modules in "lib-dynload/" and "python3._pth", which names only those two,
so the interpreter reaches nothing of the machine's site-packages or environment.
Everything else is 0644 and every directory 0755, set here and never left to the umask.
The zip is the same bytes on every build of the same inputs: members sorted, fixed
timestamps and modes.

`lay` makes DESTINATION an exact copy of SOURCE (a folder `assemble` made): entries
SOURCE does not hold are removed, so the folder never holds more than its manifest.

`manifests` hashes both folders as the build lays them and writes a C++ source with the
two manifest texts as constants. It rewrites the source only when a text changed.

Any failure writes one line to standard error and exits non-zero, which fails the build.
"""

import argparse
import hashlib
import io
import json
import os
import stat
import sys
import zipfile

RUNTIME_PROGRAM = "python3"
RUNTIME_ZIP = "python311.zip"
RUNTIME_DYNLOAD = "lib-dynload"
RUNTIME_PTH = "python3._pth"

# Directories of the standard library that never ship: test suites, the IDE, Tk, the
# bundled installer wheels, the old converter, and third-party package folders (Debian
# calls its own dist-packages).
EXCLUDED_STDLIB_DIRS = {
    "test",
    "tests",
    "idlelib",
    "tkinter",
    "ensurepip",
    "lib2to3",
    "site-packages",
    "dist-packages",
    "__pycache__",
    RUNTIME_DYNLOAD,
}
ZIP_TIMESTAMP = (1980, 1, 1, 0, 0, 0)  # the earliest a zip can hold
ZIP_MEMBER_MODE = 0o644

PROGRAM_MODE = 0o755
FILE_MODE = 0o644
DIRECTORY_MODE = 0o755

# The bounds a manifest must keep; the application refuses a manifest past them, so the
# build refuses to make one.
MAX_FILES = 2048
MAX_FILE_BYTES = 33_554_432
MAX_TOTAL_BYTES = 134_217_728

RAW_DELIMITER = "manifest"


class BuildFailure(Exception):
    pass


def is_cache(relative):
    parts = relative.split("/")
    return "__pycache__" in parts or relative.endswith((".pyc", ".pyo"))


def read_bytes(path):
    with open(path, "rb") as source:
        return source.read()


def stdlib_zip(stdlib):
    """The pure-Python standard library as deterministic zip bytes."""
    members = []
    for root, dirs, files in os.walk(stdlib):
        dirs[:] = sorted(d for d in dirs if d not in EXCLUDED_STDLIB_DIRS and not d.startswith("config-"))
        for name in files:
            if not name.endswith(".py"):
                continue
            path = os.path.join(root, name)
            # Debian links one platform name of a module to another; what ships is the
            # content the interpreter would import through the link.
            if not stat.S_ISREG(os.stat(path).st_mode):
                raise BuildFailure(f"not a regular file in the standard library: {path}")
            members.append(os.path.relpath(path, stdlib).replace(os.sep, "/"))
    if "os.py" not in members or "encodings/__init__.py" not in members:
        raise BuildFailure(f"no Python standard library at {stdlib}")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for member in sorted(members):
            info = zipfile.ZipInfo(member, date_time=ZIP_TIMESTAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = ZIP_MEMBER_MODE << 16
            info.create_system = 3  # Unix, whatever machine builds it
            archive.writestr(info, read_bytes(os.path.join(stdlib, member)), compresslevel=6)
    return buffer.getvalue()


def runtime_entries(interpreter, stdlib):
    """{relative path: (bytes, mode)} of the runtime folder."""
    if not os.path.isabs(interpreter) or not os.path.isabs(stdlib):
        raise BuildFailure("the interpreter and its standard library must be named by absolute paths")
    entries = {
        RUNTIME_PROGRAM: (read_bytes(interpreter), PROGRAM_MODE),
        RUNTIME_ZIP: (stdlib_zip(stdlib), FILE_MODE),
        RUNTIME_PTH: (f"{RUNTIME_ZIP}\n{RUNTIME_DYNLOAD}\n".encode(), FILE_MODE),
    }
    dynload = os.path.join(stdlib, RUNTIME_DYNLOAD)
    for name in sorted(os.listdir(dynload)):
        if name.endswith(".so"):
            entries[f"{RUNTIME_DYNLOAD}/{name}"] = (read_bytes(os.path.join(dynload, name)), FILE_MODE)
    return entries


def folder_entries(folder):
    """{relative path: (bytes, mode)} of a folder `assemble` made, caches skipped."""
    if not os.path.isdir(folder):
        raise BuildFailure(f"no folder at {folder}")
    entries = {}
    for relative, path in walk_files(folder):
        mode = PROGRAM_MODE if os.lstat(path).st_mode & stat.S_IXUSR else FILE_MODE
        entries[relative] = (read_bytes(path), mode)
    return entries


def walk_files(folder):
    """(relative path, path) of every file below `folder` in sorted order, caches skipped.
    Anything but a regular file or a directory fails: no link may ship."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in dirs + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            if is_cache(relative):
                continue
            mode = os.lstat(path).st_mode
            if stat.S_ISDIR(mode):
                continue
            if not stat.S_ISREG(mode):
                raise BuildFailure(f"not a regular file: {path}")
            found.append((relative, path))
    return sorted(found)


def write_if_different(path, content, mode):
    try:
        unchanged = read_bytes(path) == content and not os.path.islink(path)
    except OSError:
        unchanged = False
    if not unchanged:
        temporary = f"{path}.selka-tmp-{os.getpid()}"
        with open(temporary, "wb") as target:
            target.write(content)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    os.chmod(path, mode)


def remove_entry(path):
    if os.path.isdir(path) and not os.path.islink(path):
        for name in os.listdir(path):
            remove_entry(os.path.join(path, name))
        os.rmdir(path)
    else:
        os.unlink(path)


def make_directories(path):
    """Creates `path` and any missing ancestor, each 0755 whatever the umask; directories
    that already stand are left as they are."""
    if os.path.isdir(path):
        return
    make_directories(os.path.dirname(path))
    os.mkdir(path)
    os.chmod(path, DIRECTORY_MODE)


def mirror(entries, destination):
    """Makes `destination` hold exactly `entries`, with their modes."""
    make_directories(os.path.dirname(os.path.abspath(destination)))
    wanted_dirs = {""}
    for relative in entries:
        parts = relative.split("/")
        for depth in range(1, len(parts)):
            wanted_dirs.add("/".join(parts[:depth]))
    for directory in sorted(wanted_dirs):
        path = os.path.join(destination, directory) if directory else destination
        if os.path.islink(path) or (os.path.exists(path) and not os.path.isdir(path)):
            remove_entry(path)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, DIRECTORY_MODE)
    for relative, (content, mode) in sorted(entries.items()):
        path = os.path.join(destination, relative)
        if os.path.isdir(path) and not os.path.islink(path):
            remove_entry(path)
        write_if_different(path, content, mode)
    for root, dirs, files in os.walk(destination, topdown=False):
        for name in files + dirs:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, destination).replace(os.sep, "/")
            if relative not in entries and relative not in wanted_dirs:
                remove_entry(path)


def manifest_text(folder, with_total):
    if not os.path.isdir(folder):
        raise BuildFailure(f"no folder at {folder}")
    files = {}
    total = 0
    for relative, path in walk_files(folder):
        content = read_bytes(path)
        if len(content) > MAX_FILE_BYTES:
            raise BuildFailure(f"{path} holds more than {MAX_FILE_BYTES} bytes")
        files[relative] = {"bytes": len(content), "sha256": hashlib.sha256(content).hexdigest()}
        total += len(content)
    if not files or len(files) > MAX_FILES:
        raise BuildFailure(f"{folder} holds {len(files)} files; a manifest lists 1 to {MAX_FILES}")
    if total > MAX_TOTAL_BYTES:
        raise BuildFailure(f"{folder} holds {total} bytes; a manifest allows {MAX_TOTAL_BYTES}")
    manifest = {"complete": True, "files": files, "version": 1}
    if with_total:
        manifest["total_bytes"] = total
    return json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def manifests_source(local_records, runtime):
    texts = {
        "kLocalRecordsManifest": manifest_text(local_records, with_total=False),
        "kRecordsRuntimeManifest": manifest_text(runtime, with_total=True),
    }
    lines = [
        "// Generated by tools/records_resources/records_resources.py from the folders the",
        "// build lays beside its programs. Do not edit: any change to a shipped file makes it anew.",
        '#include "records/resource_manifests.hpp"',
        "",
        "namespace selka {",
        "",
    ]
    for name, text in texts.items():
        if f'){RAW_DELIMITER}"' in text:
            raise BuildFailure(f"a file name of {name} ends the raw string")
        lines.append(f'const std::string_view {name} = R"{RAW_DELIMITER}({text}){RAW_DELIMITER}";')
        lines.append("")
    lines.append("} // namespace selka")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    assemble = commands.add_parser("assemble")
    assemble.add_argument("--interpreter", required=True)
    assemble.add_argument("--stdlib", required=True)
    assemble.add_argument("--output", required=True)
    lay = commands.add_parser("lay")
    lay.add_argument("--source", required=True)
    lay.add_argument("--destination", required=True)
    manifests = commands.add_parser("manifests")
    manifests.add_argument("--local-records", required=True)
    manifests.add_argument("--runtime", required=True)
    manifests.add_argument("--output", required=True)
    arguments = parser.parse_args()
    try:
        if arguments.command == "assemble":
            mirror(runtime_entries(arguments.interpreter, arguments.stdlib), arguments.output)
        elif arguments.command == "lay":
            mirror(folder_entries(arguments.source), arguments.destination)
        else:
            source = manifests_source(arguments.local_records, arguments.runtime)
            try:
                unchanged = read_bytes(arguments.output) == source.encode()
            except OSError:
                unchanged = False
            if not unchanged:
                os.makedirs(os.path.dirname(arguments.output), exist_ok=True)
                write_if_different(arguments.output, source.encode(), FILE_MODE)
    except (BuildFailure, OSError) as failure:
        print(f"records_resources: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
