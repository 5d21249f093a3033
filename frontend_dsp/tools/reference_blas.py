"""Runs the calling generator on the reference BLAS and LAPACK.

numpy and scipy call whichever BLAS the machine has chosen (OpenBLAS picks its kernels by CPU
and thread count), and their last bits differ between them. A generator whose output must be
byte-identical on every machine imports this module before numpy: it restarts the script once
with the reference libraries first on the library path.
"""
import os
import sys
import sysconfig

_MARK = 'VERITALK_REFERENCE_BLAS'


def use_reference_blas():
    if os.environ.get(_MARK) == '1':
        return
    arch = sysconfig.get_config_var('MULTIARCH') or 'x86_64-linux-gnu'
    dirs = [d for d in ('/usr/lib/%s/blas' % arch, '/usr/lib/%s/lapack' % arch)
            if os.path.exists(os.path.join(d, os.path.basename(d) == 'blas' and 'libblas.so.3'
                                           or 'liblapack.so.3'))]
    if len(dirs) != 2:
        sys.exit('reference BLAS/LAPACK not found (install libblas3 and liblapack3)')
    env = dict(os.environ)
    env[_MARK] = '1'
    env['LD_LIBRARY_PATH'] = ':'.join(dirs + [p for p in env.get('LD_LIBRARY_PATH', '').split(':') if p])
    os.execve(sys.executable, [sys.executable] + sys.argv, env)
