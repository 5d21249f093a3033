"""The voice names each speech synthesiser knows, and a check that refuses any other.

espeak-ng speaks its base voice for a variant it does not find, flite and festival their default
voice for a name they do not know, all without an error: material made with a mistyped name
holds fewer voices than its notes say. Every generator checks its voices here first.

    synth_voices.py ENGINE VOICE...   exits 1 naming each voice ENGINE does not know
                                      (ENGINE: espeak, flite, festival or freetts)

espeak-ng voices are "LANGUAGE" or "LANGUAGE+VARIANT": the language as `espeak-ng --voices`
lists it (its name, its file's name, or a name it answers to, any case), the variant by its
file's exact name in `espeak-ng --voices=variant` ("adam", not the "Adam" the list shows).
"""

import os
import re
import subprocess
import sys

ENGINES = ('espeak', 'flite', 'festival', 'freetts')
FREETTS_JAR = '/usr/share/java/freetts.jar'


class UnknownVoice(ValueError):
    """A voice its synthesiser does not have."""


def _lines(cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, check=True,
                          timeout=120).stdout.splitlines()


def espeak_languages():
    """Lower-case names espeak-ng takes for a language voice."""
    names = set()
    for line in _lines(['espeak-ng', '--voices'])[1:]:
        cols = line.split()
        if len(cols) >= 5:
            names.update({cols[1].lower(), cols[4].split('/')[-1].lower()})
        # The other languages a voice answers to: "(en 2)".
        names.update(n.lower() for n in re.findall(r'\(([^ ()]+) \d+\)', line))
    return names


def espeak_variants():
    """Variant file names, as `-v LANGUAGE+NAME` takes them (case matters)."""
    # A file name may hold a space ("Mr serious"): columns are split by two or more.
    return {m.group(1) for line in _lines(['espeak-ng', '--voices=variant'])[1:]
            for m in [re.search(r'!v/(\S+(?: \S+)*)', line)] if m}


def flite_voices():
    out = '\n'.join(_lines(['flite', '-lv']))
    return set(out.split(':', 1)[1].split()) if ':' in out else set()


def festival_voices():
    """What festival's own voice.list gives."""
    out = _lines(['festival', '--pipe'], '(print (voice.list))\n')
    lists = [l for l in out if l.startswith('(')]
    return set(lists[-1].strip('()').split()) if lists else set()


def freetts_voices():
    out = _lines(['java', '-Djava.awt.headless=true', '-jar', FREETTS_JAR, '-voiceInfo'])
    return {l.split(':', 1)[1].strip() for l in out if l.startswith('Name:')}


_cache = {}


def known(engine):
    """Names `engine` knows: for espeak a pair (languages, variants), otherwise a set."""
    if engine not in _cache:
        if engine == 'espeak':
            _cache[engine] = (espeak_languages(), espeak_variants())
        elif engine == 'flite':
            _cache[engine] = flite_voices()
        elif engine == 'festival':
            _cache[engine] = festival_voices()
        elif engine == 'freetts':
            _cache[engine] = freetts_voices()
        else:
            raise UnknownVoice('no speech synthesiser %r' % engine)
    return _cache[engine]


def is_known(engine, voice):
    if engine == 'espeak':
        languages, variants = known(engine)
        base, _, variant = voice.partition('+')
        return base.lower() in languages and (not variant or variant in variants)
    return voice in known(engine)


def check_voice(engine, voice):
    """Raises UnknownVoice for a voice `engine` does not know."""
    check_voices([(engine, voice)])


def check_voices(voices):
    """Raises UnknownVoice naming every (engine, voice) its synthesiser does not know."""
    bad = sorted({'%s %s' % (e, v) for e, v in voices if not is_known(e, v)})
    if bad:
        raise UnknownVoice('voices their synthesiser does not know: ' + ', '.join(bad))


def main(argv):
    if len(argv) < 3 or argv[1] not in ENGINES:
        sys.stderr.write(__doc__)
        return 2
    try:
        check_voices([(argv[1], v) for v in argv[2:]])
    except UnknownVoice as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
