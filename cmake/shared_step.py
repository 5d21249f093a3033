#!/usr/bin/python3
"""Runs a generating build step once for several build folders: the first build that runs it
keeps its outputs in a shared folder, and a later build whose generator inputs hash the same
copies them instead of running the step again (CI's stages train the echo mask once).

    shared_step.py SHARE_DIR NAME --inputs FILE... --outputs PATH... -- COMMAND [ARGS...]

SHARE_DIR empty: the step just runs. An output may be a folder. The key is the sha256 of the
input files' base names and contents; a saved copy with another key is replaced.
"""

import hashlib
import os
import shutil
import subprocess
import sys


def key_of(inputs):
    # Names without their folders: the same tree hashes the same wherever it is checked out.
    h = hashlib.sha256()
    for path in sorted(inputs):
        h.update(os.path.basename(path).encode() + b'\0')
        with open(path, 'rb') as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def copy(src, dst):
    if os.path.isdir(dst):
        shutil.rmtree(dst)
    elif os.path.exists(dst):
        os.remove(dst)
    os.makedirs(os.path.dirname(dst) or '.', exist_ok=True)
    # Fresh times: the build compares them with its inputs'.
    if os.path.isdir(src):
        shutil.copytree(src, dst, copy_function=shutil.copy)
    else:
        shutil.copy(src, dst)


def parse(argv):
    if len(argv) < 2 or '--' not in argv:
        return None
    share, name = argv[0], argv[1]
    rest = argv[2:argv.index('--')]
    command = argv[argv.index('--') + 1:]
    lists = {'--inputs': [], '--outputs': []}
    current = None
    for a in rest:
        if a in lists:
            current = lists[a]
        elif current is None:
            return None
        else:
            current.append(a)
    if not lists['--outputs'] or not command:
        return None
    return share, name, lists['--inputs'], lists['--outputs'], command


def main(argv):
    parsed = parse(argv)
    if parsed is None:
        sys.stderr.write(__doc__)
        return 2
    share, name, inputs, outputs, command = parsed
    if not share:
        return subprocess.call(command)
    key = key_of(inputs)
    saved = os.path.join(share, name)
    saved_files = [os.path.join(saved, str(i)) for i in range(len(outputs))]
    try:
        with open(os.path.join(saved, 'key')) as f:
            same = f.read().strip() == key
    except OSError:
        same = False
    if same and all(os.path.exists(p) for p in saved_files):
        for src, dst in zip(saved_files, outputs):
            copy(src, dst)
        sys.stdout.write('%s: taken from %s (same generator inputs)\n' % (name, saved))
        return 0
    status = subprocess.call(command)
    if status != 0:
        return status
    # Written aside and renamed, so a build that stops half-way leaves no partial copy.
    staging = saved + '.new'
    if os.path.exists(staging):
        shutil.rmtree(staging)
    os.makedirs(staging)
    for i, out in enumerate(outputs):
        copy(out, os.path.join(staging, str(i)))
    with open(os.path.join(staging, 'key'), 'w') as f:
        f.write(key + '\n')
    if os.path.exists(saved):
        shutil.rmtree(saved)
    os.rename(staging, saved)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
