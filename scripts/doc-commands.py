#!/usr/bin/env python3
"""Runs the shell blocks of the docs that a marker line declares runnable.

usage: scripts/doc-commands.py MARKER [--dir DIR] [--path DIR]... FILE...

A block is a fenced ```sh block directly after the line <!-- MARKER -->. Each
block runs in one bash, command by command; every command is printed with its
file and line first, and the run stops at the first that fails, naming it.
The commands of blocks marked <!-- MARKER-shell --> are what the docs tell
the user to type in every new shell (the PATH line): every block starts
with them.

The blocks run in a new shell's environment, as a user has it: PATH holds
none of the repository's directories unless the docs put them there (or
--path DIRs, which go first). By default they run in a scratch directory
that links to the entries of a fresh clone (the repository's tracked
entries) and to what scripts/build.sh makes (build/, dist/, out/), so that
files a user left in the checkout play no part and the files the commands
write stay out of it; --dir DIR runs them in DIR instead. HOME is an empty
directory of the run's own (~/.lv2 and the like never touch the user's).
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
BLOCK_SECONDS = 600


def blocks(path, marker):
    """Yields (line of the fence, [(line, command)]) for each marked block."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    mark = "<!-- %s -->" % marker
    i = 0
    while i < len(lines):
        if lines[i].strip() != mark:
            i += 1
            continue
        if i + 1 >= len(lines) or lines[i + 1].strip() != "```sh":
            raise SystemExit("doc-commands: %s:%d: %s is not followed by a ```sh block"
                             % (path, i + 1, mark))
        fence = i + 2
        commands, i = [], i + 2
        while i < len(lines) and lines[i].strip() != "```":
            start, text = i + 1, lines[i]
            while text.endswith("\\") and i + 1 < len(lines):
                i += 1
                text = text + "\n" + lines[i]
            if text.strip() and not text.lstrip().startswith("#"):
                commands.append((start, text))
            i += 1
        if i >= len(lines):
            raise SystemExit("doc-commands: %s:%d: the block never ends" % (path, fence))
        yield fence, commands
        i += 1


def script(commands):
    """One bash script of (where, command): each command announced, the failing one named."""
    out = ["set -eo pipefail",
           "trap 'rc=$?; [ $rc -eq 0 ] || echo \"doc-commands: FAILED (exit $rc): $where\" >&2' EXIT"]
    for where, text in commands:
        out.append("where=%s" % shlex.quote(where))
        out.append("printf '+ %%s: %%s\\n' %s %s" % (shlex.quote(where), shlex.quote(text)))
        out.append(text)
    return "\n".join(out) + "\n"


def shown(path):
    """PATH as the messages name it: relative to the repository's root when inside it."""
    relative = os.path.relpath(os.path.abspath(path), ROOT)
    return path if relative.startswith("..") else relative


# What scripts/build.sh makes in the root; git does not track them.
BUILT = ("build", "dist", "out")


def scratch_tree(base):
    """A directory with the root entries of a fresh clone and of a build."""
    tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode("utf-8").split("\0")
    names = {path.split("/")[0] for path in tracked if path} | set(BUILT)
    work = os.path.join(base, "work")
    os.mkdir(work)
    for name in sorted(names):
        if os.path.lexists(os.path.join(ROOT, name)):
            os.symlink(os.path.join(ROOT, name), os.path.join(work, name))
    return work


def user_path(extra):
    """The caller's PATH without the repository's own directories, after EXTRA."""
    inside = lambda p: os.path.realpath(p) == ROOT or os.path.realpath(p).startswith(ROOT + os.sep)
    kept = [p for p in os.environ.get("PATH", "").split(os.pathsep) if p and not inside(p)]
    return os.pathsep.join([os.path.abspath(p) for p in extra] + kept)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("marker")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--dir")
    parser.add_argument("--path", action="append")
    args = parser.parse_args()

    found = [(f, fence, cmds) for f in args.files for fence, cmds in blocks(f, args.marker)]
    shell = [("%s:%d" % (shown(f), line), text) for f in args.files
             for _, cmds in blocks(f, args.marker + "-shell") for line, text in cmds]
    base = tempfile.mkdtemp(prefix="doc-commands-")
    home = os.path.join(base, "home")
    os.mkdir(home)
    work = os.path.abspath(args.dir) if args.dir else scratch_tree(base)
    env = dict(os.environ)
    # The build tree's wine prefix (scripts/wine-env.sh), never the user's, nor a new one in HOME.
    env["WINEPREFIX"] = os.path.join(ROOT, "build", "wine-prefix")
    env["HOME"] = home
    env["PATH"] = user_path(args.path or [])

    ran = 0
    for path, fence, commands in found:
        block = shell + [("%s:%d" % (shown(path), line), text) for line, text in commands]
        try:
            result = subprocess.run(["bash", "-c", script(block)], cwd=work, env=env,
                                    timeout=BLOCK_SECONDS)
        except subprocess.TimeoutExpired:
            print("doc-commands: FAILED: the block at %s:%d ran over %d s"
                  % (shown(path), fence, BLOCK_SECONDS), file=sys.stderr)
            return 1
        if result.returncode != 0:
            print("doc-commands: the run is kept in %s" % base, file=sys.stderr)
            return 1
        ran += len(commands)
    shutil.rmtree(base)
    print("doc-commands: %d blocks marked %s, %d commands, all passed" % (len(found), args.marker, ran))
    return 0


if __name__ == "__main__":
    sys.exit(main())
