#!/usr/bin/env python3
"""Each script in scripts/ answers --help with its usage and refuses an unknown option, and
neither does any work: no build, no install, no service, no file written.

The scripts run from a copy of scripts/ in a fresh folder (the rest of the tree linked in),
with stand-ins first on PATH for every tool that does work (cmake, ctest, ninja, apt-get,
dpkg-query, openssl, compilers, ...): a stand-in that runs records itself and fails.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPTS = ("test", "fuzz", "demo", "setup", "local-service")
WORKERS = ("cmake", "ctest", "ninja", "make", "apt-get", "apt", "sudo", "dpkg-query", "dpkg",
           "openssl", "espeak-ng", "sox", "soxi", "clang", "clang++", "gcc", "g++", "cc", "c++",
           "mkfifo", "git")


def snapshot(top):
    """Every path under top, without following the links into the real tree."""
    found = set()
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(base, name), top))
    return found


class ScriptOptions(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="veritalk_scripts_help_")
        self.addCleanup(shutil.rmtree, self.top)
        self.tree = os.path.join(self.top, "tree")
        os.makedirs(self.tree)
        shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(self.tree, "scripts"))
        for name in os.listdir(ROOT):
            if name not in ("scripts", ".git") and not name.startswith("build"):
                os.symlink(os.path.join(ROOT, name), os.path.join(self.tree, name))
        self.stubs = os.path.join(self.top, "stubs")
        os.makedirs(self.stubs)
        self.ran = os.path.join(self.top, "ran.log")
        for tool in WORKERS:
            path = os.path.join(self.stubs, tool)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (tool, self.ran))
            os.chmod(path, stat.S_IRWXU)
        self.home = os.path.join(self.top, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, PATH=self.stubs + ":/usr/bin:/bin", HOME=self.home,
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        PYTHONDONTWRITEBYTECODE="1")
        for name in ("JOBS", "VERITALK_BUILD_DIR", "VERITALK_LEAN", "CC", "CXX"):
            self.env.pop(name, None)

    def run_script(self, name, *args):
        if os.path.exists(self.ran):
            os.remove(self.ran)
        before = snapshot(self.tree)
        run = subprocess.run([os.path.join(self.tree, "scripts", name)] + list(args),
                             cwd=self.home, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=60, check=False)
        ran = open(self.ran).read() if os.path.exists(self.ran) else ""
        self.assertEqual(ran, "", "%s %s ran tools:\n%s" % (name, " ".join(args), ran))
        self.assertEqual(snapshot(self.tree) - before, set(), "%s %s wrote into the tree" % (name, args))
        self.assertEqual(os.listdir(self.home), [], "%s %s wrote into HOME" % (name, args))
        return run

    def test_help_prints_usage_and_does_nothing(self):
        cases = [(s, a) for s in SCRIPTS for a in (("--help",), ("-h",))]
        # The help wins wherever it stands among valid options.
        cases += [("test", ("--sanitize", "--help")), ("test", ("--tsan-threaded", "-R", "x", "--help")),
                  ("demo", ("--mode", "tap2talk", "--help")), ("local-service", ("--verbose", "--help"))]
        for script, args in cases:
            with self.subTest(script=script, args=args):
                run = self.run_script(script, *args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith("usage: scripts/%s" % script), run.stdout[:200])
                self.assertGreater(len(run.stdout.splitlines()), 3, run.stdout)

    def test_unknown_option_is_refused_before_any_work(self):
        cases = [(s, ("--no-such-option",)) for s in SCRIPTS]
        cases += [("test", ("--sanitize", "-R", "x", "--bogus")), ("fuzz", ("5", "6")),
                  ("fuzz", ("ten",)), ("demo", ("--mode",)), ("demo", ("stray",)),
                  ("setup", ("test", "--quiet")), ("local-service", ("--api-key", "k", "--bogus=1"))]
        for script, args in cases:
            with self.subTest(script=script, args=args):
                run = self.run_script(script, *args)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn(script.split("-")[0], run.stderr)
                self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["-v"])
