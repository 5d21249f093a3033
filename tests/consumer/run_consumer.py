#!/usr/bin/env python3
"""Host projects outside the SDK's tree, as a user builds them.

  run_consumer.py install --build DIR --prefix P
      cmake --install of the build folder into a fresh prefix P.
  run_consumer.py exports --prefix P --allow FILE
      the installed library's dynamic symbols are the public API only.
  run_consumer.py find-package --prefix P --work DIR [common options]
      a CMake project with find_package(Veritalk) against P.
  run_consumer.py pkg-config --prefix P --work DIR --cxx CXX [common options]
      one compiler call with the flags of veritalk.pc from P.
  run_consumer.py add-subdirectory --source SRC --work DIR [common options]
      a CMake project that builds the SDK with add_subdirectory(SRC).
  run_consumer.py minimal-host --prefix P --work DIR [common options]
      the README's short host (examples/minimal) built with find_package(Veritalk) against P,
      holding one dialog on a spoken question with Veritalk's default configuration.
  run_consumer.py kws-duplex --prefix P --work DIR --speech PCM [common options]
      the consumer's host built with find_package(Veritalk) against P, holding one
      keyword-duplex dialog on P's own resource folder and no keyword list of its own: PCM
      (16 kHz 16-bit, a pause, "hey veritalk", 0.2 s, the question; the phrase's span in
      seconds in PCM's .txt beside it) wakes the dialog as "heyveritalk" ("main_keyword"), and
      the service's recording of the upstream, lined up with PCM, starts after the phrase and
      no later than the question.

Each consumer compiles tests/consumer/host/consumer_host.cpp, which includes only the
SDK's public headers, and runs it for one duplex dialog through the engine API and one
through the dialog class Veritalk against the local dialog service (TLS with a fresh local
CA); the pkg-config build also compiles each installed header on its own. Its standard output must hold its own lines only, the SDK's
console lines must be on standard error, and the API key must appear in neither.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import secrets
import select
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_SOURCE = os.path.join(HERE, "host", "consumer_host.cpp")
# A console line of the engine log: "<L> <pid> <thread> <time> [Lumora::...".
CONSOLE_LINE = re.compile(r"^[VDIWE] \d+ \d+ \S+ \[Lumora::", re.M)
# Symbols the linker itself may add to a shared library.
LINKER_SYMBOLS = {"_init", "_fini", "__bss_start", "_edata", "_end"}


class Failure(Exception):
    pass


def run(cmd, **kwargs):
    print("+ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kwargs)
    if result.returncode != 0:
        raise Failure("%s failed (%d):\n%s" % (cmd[0], result.returncode, result.stdout[-6000:]))
    return result.stdout


def jobs():
    return str(max(1, len(os.sched_getaffinity(0))))


def library_dir(prefix):
    found = glob.glob(os.path.join(prefix, "lib*", "**", "libveritalk.so.1"), recursive=True)
    if len(found) != 1:
        raise Failure("expected one libveritalk.so.1 under %s, found %s" % (prefix, found))
    return os.path.dirname(found[0])


# ---- the local dialog service

def make_certificates(directory):
    """A throw-away CA and a server certificate for 127.0.0.1 signed by it."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "server.key"), os.path.join(directory, "server.csr")
    cert, ext = os.path.join(directory, "server.pem"), os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1\n")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=veritalk-consumer-ca",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-sha256", "-extfile", ext])
    return ca, cert, key


class DialogService:
    """tests/service/dialog_service.py on a free loopback port, until stopped."""

    def __init__(self, python, script, directory, api_key, extra_args=()):
        ca, cert, key = make_certificates(directory)
        self.ca = ca
        self.log_path = os.path.join(directory, "service.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [python, script, "--cert", cert, "--key", key, "--api-key", api_key,
             "--max-lifetime", "300"] + list(extra_args),
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        deadline = time.monotonic() + 30
        line = ""
        while time.monotonic() < deadline and not line.endswith("\n"):
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                chunk = self.proc.stdout.readline()
                if not chunk:
                    break
                line += chunk
        match = re.match(r"READY port=(\d+) ", line)
        if not match:
            self.stop()
            raise Failure("the dialog service did not start: %r\n%s" % (line, self.log_text()))
        self.url = "wss://127.0.0.1:%s/f3/dialog" % match.group(1)

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path) as f:
            return f.read()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


QUESTION = "What will the weather be like tomorrow?"


def make_question(directory):
    """A spoken question as a microphone hears it: 16 kHz mono 16-bit, with some silence
    before and after (espeak-ng and sox, as the demo makes it)."""
    raw = os.path.join(directory, "question_raw.wav")
    wav = os.path.join(directory, "question.wav")
    run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, QUESTION])
    run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "0.5", "1.0"])
    return wav


def run_host(host, args, key, spoken, kws_duplex=None):
    """Runs `host URL [QUESTION.wav]` against a fresh local dialog service that takes `key`
    (given to the host in VERITALK_API_KEY). Returns the result and a report of its output
    and the service's log. With `kws_duplex` (a resource folder and a speech file), runs
    `host --kws-duplex URL FOLDER SPEECH` instead, the service recording the upstream, and
    returns the upstream audio of its first connection as well."""
    upstream = b""
    with tempfile.TemporaryDirectory(prefix="veritalk_consumer_") as directory:
        upstream_dir = os.path.join(directory, "upstream")
        os.mkdir(upstream_dir)
        service = DialogService(args.python, args.service, directory, key,
                                ["--upstream-dir", upstream_dir] if kws_duplex else [])
        try:
            env = dict(os.environ, VERITALK_API_KEY=key, SSL_CERT_FILE=service.ca)
            if kws_duplex:
                command = [host, "--kws-duplex", service.url] + list(kws_duplex)
            else:
                command = [host, service.url] + ([make_question(directory)] if spoken else [])
            print("+ %s" % " ".join(command), flush=True)
            result = subprocess.run(command, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, timeout=300)
        except subprocess.TimeoutExpired as e:
            raise Failure("the host did not finish: %s" % e)
        finally:
            service.stop()
        print(result.stdout, end="")
        report = "\n-- standard output:\n%s\n-- standard error (end):\n%s\n-- service:\n%s" % (
            result.stdout, result.stderr[-4000:], service.log_text())
        first = os.path.join(upstream_dir, "upstream_1.bin")
        if os.path.exists(first):
            with open(first, "rb") as f:
                upstream = f.read()
    return (result, report, upstream) if kws_duplex else (result, report)


def run_dialog(host, args, spoken=False):
    """Runs the consumer's host and checks what it printed where. With `spoken`, it also
    holds a duplex and a tap-to-talk dialog on a spoken question with the default
    configuration, against the local service's defaults."""
    key = "sk-consumer-" + secrets.token_hex(16)
    result, report = run_host(host, args, key, spoken)
    out, err = result.stdout, result.stderr
    if result.returncode != 0:
        raise Failure("the host ended with %d%s" % (result.returncode, report))
    if "host: dialog done" not in out:
        raise Failure("no finished dialog" + report)
    if "Lumora::" in out or CONSOLE_LINE.search(out):
        raise Failure("SDK log lines on the host's standard output" + report)
    if not CONSOLE_LINE.search(err):
        raise Failure("no SDK console line on standard error" + report)
    if key in out or key in err:
        raise Failure("the API key was printed in the clear")
    lines = len(CONSOLE_LINE.findall(err))
    print("consumer: dialog done; %d SDK console lines on standard error, none on standard "
          "output" % lines)


# Packages the public headers include (veritalk.pc Requires them too).
DEPENDENCIES = ["jsoncpp"]


def dependency_include_dirs():
    flags = run(["pkg-config", "--cflags-only-I"] + DEPENDENCIES)
    return {os.path.realpath(p) for p in re.findall(r"(?:^|\s)-I(\S+)", flags)}


def check_include_paths(flags, prefix):
    """Every include directory of the host's compile is inside the install prefix or one of
    the declared dependencies' own."""
    prefix = os.path.realpath(prefix)
    allowed = dependency_include_dirs()
    for path in re.findall(r"(?:^|\s)-(?:I|isystem\s*)(\S+)", flags):
        real = os.path.realpath(path)
        if not real.startswith(prefix + os.sep) and real not in allowed:
            raise Failure("the host compiles with an include folder outside the installed "
                          "prefix: %s" % path)


def check_headers_alone(cxx, cflags, prefix, work):
    """Each installed header compiles on its own with the package's flags only."""
    include = os.path.join(prefix, "include", "veritalk")
    headers = sorted(os.path.relpath(os.path.join(d, f), include)
                     for d, _, files in os.walk(include) for f in files if f.endswith(".h"))
    def compile_alone(index_header):
        index, header = index_header
        source = os.path.join(work, "header_alone_%d.cpp" % index)
        with open(source, "w") as f:
            f.write('#include "%s"\n#include "%s"\n' % (header, header))
        run([cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", source]
            + shlex.split(cflags))

    with concurrent.futures.ThreadPoolExecutor(int(jobs())) as pool:
        list(pool.map(compile_alone, enumerate(headers)))
    print("consumer: %d installed headers compile on their own" % len(headers))


# ---- steps

def do_install(args):
    if os.path.exists(args.prefix):
        run(["rm", "-rf", args.prefix])
    run([args.cmake, "--install", args.build, "--prefix", args.prefix])
    libdir = library_dir(args.prefix)
    for name in ("libveritalk.so", "libveritalk.so.1"):
        if not os.path.exists(os.path.join(libdir, name)):
            raise Failure("%s is not installed" % name)
    for header in ("convsdk/engine/conversation.h", "convsdk/engine/conv_event.h",
                   "Source/MultiModal/Veritalk.h", "platform/RtcKit.h",
                   "platform/ResourceFolder.h", "veritalk_version.h"):
        if not os.path.isfile(os.path.join(args.prefix, "include", "veritalk", header)):
            raise Failure("%s is not installed" % header)
    resources = os.path.join(args.prefix, "share", "veritalk", "OlResources")
    for model in ("ol_vad.bin", "ol_vad/ol_vad.cfg", "mindaes.bin", "ol_kws/ol_kwsr.cfg",
                  "kws/final.net", "kws/lexicon.txt", "kws/keywords.json"):
        if not os.path.isfile(os.path.join(resources, model)):
            raise Failure("%s is not installed in %s" % (model, resources))
    # The mask's float export is the tests' and benchmarks' own.
    if os.path.exists(os.path.join(resources, "mindaes_f32.bin")):
        raise Failure("mindaes_f32.bin is installed in %s" % resources)
    # The library is installed stripped, its debug information apart.
    lib = os.path.join(libdir, "libveritalk.so.1")
    sections = run(["readelf", "-S", "-W", os.path.realpath(lib)])
    if ".debug_info" in sections:
        raise Failure("the installed library still carries its debug information")
    if ".gnu_debuglink" not in sections:
        raise Failure("the installed library has no link to its debug information")
    debug_dir = os.path.join(libdir, ".debug")
    if not os.path.isdir(debug_dir) or not [f for f in os.listdir(debug_dir) if f.endswith(".debug")]:
        raise Failure("no debug information file in %s" % debug_dir)
    print("consumer: installed into %s" % args.prefix)


def do_exports(args):
    lib = os.path.join(library_dir(args.prefix), "libveritalk.so.1")
    with open(args.allow) as f:
        allowed = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    raw = run(["nm", "-D", "--defined-only", lib]).split("\n")
    demangled = run(["nm", "-DC", "--defined-only", lib]).split("\n")
    names = [line.split(" ", 2)[2] for line in demangled if line.count(" ") >= 2]
    raw_names = [line.split(" ", 2)[2] for line in raw if line.count(" ") >= 2]
    stray = [n for n in names
             if n not in LINKER_SYMBOLS and not any(n.startswith(p) for p in allowed)]
    # A name the demangler left alone is a C name: only the linker's own ones may be there.
    unmangled = [n for n in raw_names if not n.startswith("_Z") and n not in LINKER_SYMBOLS]
    missing = [p for p in allowed if not any(n.startswith(p) for n in names)]
    if stray or unmangled or missing:
        raise Failure("exported symbols outside the public API: %s\nC names: %s\n"
                      "public API not exported: %s" % (stray[:50], unmangled[:50], missing))
    print("consumer: %d dynamic symbols, all of the public API" % len(names))


def do_find_package(args):
    build = os.path.join(args.work, "find_package")
    run([args.cmake, "-S", os.path.join(HERE, "find_package"), "-B", build, "-G", args.generator,
         "-DCMAKE_PREFIX_PATH=" + os.path.realpath(args.prefix),
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DCMAKE_CXX_COMPILER=" + args.cxx]
        + args.cmake_arg)
    run([args.cmake, "--build", build, "-j", jobs()])
    with open(os.path.join(build, "compile_commands.json")) as f:
        for entry in json.load(f):
            check_include_paths(entry["command"], args.prefix)
    run_dialog(os.path.join(build, "consumer_host"), args, spoken=True)


def do_pkg_config(args):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(library_dir(args.prefix), "pkgconfig"))
    cflags = run(["pkg-config", "--cflags", "veritalk"], env=env).strip()
    libs = run(["pkg-config", "--libs", "veritalk"], env=env).strip()
    libdir = run(["pkg-config", "--variable=libdir", "veritalk"], env=env).strip()
    check_include_paths(cflags, args.prefix)
    os.makedirs(args.work, exist_ok=True)
    check_headers_alone(args.cxx, cflags, args.prefix, args.work)
    host = os.path.join(args.work, "consumer_host_pkg_config")
    run([args.cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", HOST_SOURCE, "-o", host]
        + shlex.split(cflags) + shlex.split(libs) + ["-Wl,-rpath," + libdir])
    run_dialog(host, args, spoken=True)


def do_add_subdirectory(args):
    build = os.path.join(args.work, "add_subdirectory")
    run([args.cmake, "-S", os.path.join(HERE, "add_subdirectory"), "-B", build,
         "-G", args.generator, "-DVERITALK_SOURCE_DIR=" + args.source,
         "-DCMAKE_CXX_COMPILER=" + args.cxx] + args.cmake_arg)
    run([args.cmake, "--build", build, "-j", jobs()])
    run_dialog(os.path.join(build, "consumer_host"), args)


MINIMAL_HOST = os.path.join(HERE, "..", "..", "examples", "minimal")


def do_minimal_host(args):
    build = os.path.join(args.work, "minimal_host")
    run([args.cmake, "-S", MINIMAL_HOST, "-B", build, "-G", args.generator,
         "-DCMAKE_PREFIX_PATH=" + os.path.realpath(args.prefix),
         "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror", "-DCMAKE_CXX_COMPILER=" + args.cxx]
        + args.cmake_arg)
    run([args.cmake, "--build", build, "-j", jobs()])
    host = os.path.join(build, "minimal_host")
    with open(os.path.join(MINIMAL_HOST, "minimal_host.cpp")) as f:
        lines = f.read().count("\n")
    if lines > 150:
        raise Failure("the short host has grown to %d lines" % lines)
    key = "sk-minimal-" + secrets.token_hex(16)
    result, report = run_host(host, args, key, spoken=True)
    out, err = result.stdout, result.stderr
    if result.returncode != 0 or not re.search(r"^done: [0-9.]+ s of answer audio$", out, re.M):
        raise Failure("the short host ended with %d" % result.returncode + report)
    for seen in ("state Listening", "event SpeechStarted", "state Responding", 'agent: "'):
        if seen not in out:
            raise Failure("the short host did not print %r" % seen + report)
    if key in out or key in err:
        raise Failure("the API key was printed in the clear")
    print("consumer: the short host (%d lines) held a dialog" % lines)


def do_kws_duplex(args):
    build = os.path.join(args.work, "kws_duplex")
    run([args.cmake, "-S", os.path.join(HERE, "find_package"), "-B", build, "-G", args.generator,
         "-DCMAKE_PREFIX_PATH=" + os.path.realpath(args.prefix),
         "-DCMAKE_CXX_COMPILER=" + args.cxx] + args.cmake_arg)
    run([args.cmake, "--build", build, "-j", jobs()])
    resources = os.path.join(os.path.realpath(args.prefix), "share", "veritalk", "OlResources")
    with open(args.speech, "rb") as f:
        said = f.read()
    with open(os.path.splitext(args.speech)[0] + ".txt") as f:
        phrase_end = float(f.read().split()[1])
    question_start = phrase_end + 0.2
    key = "sk-kws-" + secrets.token_hex(16)
    result, report, upstream = run_host(os.path.join(build, "consumer_host"), args, key, False,
                                        kws_duplex=(resources, args.speech))
    if result.returncode != 0:
        raise Failure("the host ended with %d" % result.returncode + report)
    if key in result.stdout or key in result.stderr:
        raise Failure("the API key was printed in the clear")
    spotted = [json.loads(line[len("host: kws spotted "):])
               for line in result.stdout.splitlines() if line.startswith("host: kws spotted ")]
    if len(spotted) != 1:
        raise Failure("%d KeywordSpotted events, not one" % len(spotted) + report)
    output = spotted[0].get("payload", {}).get("output", {})
    if (output.get("keyword_str"), output.get("keyword_tag")) != ("heyveritalk", "main_keyword"):
        raise Failure("the wake phrase was reported as %r (%r)" % (
            output.get("keyword_str"), output.get("keyword_tag")) + report)
    # Where the first 100 ms the service received lie in the input, on a sample boundary.
    head = upstream[:3200]
    at = said.find(head) if len(head) == 3200 else -1
    while at >= 0 and at % 2:
        at = said.find(head, at + 1)
    if at < 0:
        raise Failure("the upstream (%d bytes) is not a stretch of the input" % len(upstream)
                      + report)
    sent_from = at / 32000.0
    if sent_from > question_start or sent_from < phrase_end - 0.1:
        raise Failure("the upstream starts at %.3f s of the input; the phrase ends at %.3f s, "
                      "the question starts at %.3f s" % (sent_from, phrase_end, question_start)
                      + report)
    print("consumer: keyword-duplex dialog on the installed resources; the upstream starts "
          "%.0f ms before the question" % ((question_start - sent_from) * 1000))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("step", choices=["install", "exports", "find-package", "pkg-config",
                                         "add-subdirectory", "minimal-host", "kws-duplex"])
    parser.add_argument("--build", help="the SDK's build folder (install)")
    parser.add_argument("--prefix", help="the install prefix")
    parser.add_argument("--allow", help="allowed symbol prefixes (exports)")
    parser.add_argument("--source", help="the SDK's source folder (add-subdirectory)")
    parser.add_argument("--work", help="folder for the consumer's build")
    parser.add_argument("--speech", help="the wake phrase and a question, PCM (kws-duplex)")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator", default="Ninja")
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("--cmake-arg", action="append", default=[],
                        help="extra argument for the consumer's configure step")
    parser.add_argument("--python", default=sys.executable, help="runs the dialog service")
    parser.add_argument("--service", default=os.path.join(HERE, "..", "service",
                                                          "dialog_service.py"))
    args = parser.parse_args()
    steps = {"install": do_install, "exports": do_exports, "find-package": do_find_package,
             "pkg-config": do_pkg_config, "add-subdirectory": do_add_subdirectory,
             "minimal-host": do_minimal_host, "kws-duplex": do_kws_duplex}
    try:
        steps[args.step](args)
    except Failure as e:
        print("consumer %s: FAILED: %s" % (args.step, e), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
