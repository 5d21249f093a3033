#!/usr/bin/python3
"""cmake/shared_step.py: a step shared between build folders runs once for the same inputs,
again when an input changes, and always when no share folder is given."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
STEP = os.path.join(HERE, '..', '..', 'cmake', 'shared_step.py')

# The stand-in generator writes a file and a folder and counts its runs.
GENERATOR = r'''
import os, sys
out_file, out_dir, count = sys.argv[1:4]
with open(out_file, 'w') as f:
    f.write('model')
os.makedirs(out_dir, exist_ok=True)
with open(os.path.join(out_dir, 'scene.txt'), 'w') as f:
    f.write('scene')
with open(count, 'a') as f:
    f.write('x')
'''


class SharedStepTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.share = os.path.join(self.root, 'share')
        self.count = os.path.join(self.root, 'runs')
        self.gen = os.path.join(self.root, 'gen.py')
        with open(self.gen, 'w') as f:
            f.write(GENERATOR)

    def tearDown(self):
        self.tmp.cleanup()

    def run_step(self, build, share):
        out_file = os.path.join(self.root, build, 'model.bin')
        out_dir = os.path.join(self.root, build, 'heldout')
        os.makedirs(os.path.dirname(out_file), exist_ok=True)
        r = subprocess.run([sys.executable, STEP, share, 'mask', '--inputs', self.gen,
                            '--outputs', out_file, out_dir, '--', sys.executable, self.gen,
                            out_file, out_dir, self.count],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(out_file) as f:
            self.assertEqual(f.read(), 'model')
        with open(os.path.join(out_dir, 'scene.txt')) as f:
            self.assertEqual(f.read(), 'scene')
        return r.stdout

    def runs(self):
        with open(self.count) as f:
            return len(f.read())

    def test_a_second_build_with_the_same_inputs_copies(self):
        self.run_step('build', self.share)
        out = self.run_step('build-asan', self.share)
        self.assertEqual(self.runs(), 1)
        self.assertIn('taken from', out)

    def test_a_changed_input_runs_the_step_again(self):
        self.run_step('build', self.share)
        with open(self.gen, 'a') as f:
            f.write('# changed\n')
        self.run_step('build-asan', self.share)
        self.run_step('build-tsan', self.share)
        self.assertEqual(self.runs(), 2)

    def test_without_a_share_folder_every_build_runs_it(self):
        self.run_step('build', '')
        self.run_step('build-asan', '')
        self.assertEqual(self.runs(), 2)
        self.assertFalse(os.path.exists(self.share))

    def test_a_failing_step_saves_nothing(self):
        r = subprocess.run([sys.executable, STEP, self.share, 'mask', '--inputs', self.gen,
                            '--outputs', os.path.join(self.root, 'x'), '--', sys.executable,
                            '-c', 'import sys; sys.exit(3)'])
        self.assertEqual(r.returncode, 3)
        self.assertFalse(os.path.exists(os.path.join(self.share, 'mask')))


if __name__ == '__main__':
    unittest.main()
