#!/usr/bin/python3
"""Checks the libraries' batched ("unity") sources of a build folder.

A batch compiles several source files as one: a name that one file keeps to itself (an
anonymous namespace, a file-level static) is then seen by the files after it, where it can
take a call meant for another function of that name without any error. Every such name of a
file must not appear as a word in another file of its batch. (Files that leave a macro defined
compile alone; the build decides that itself.)

usage: check_unity_batches.py BUILD_DIR   (exit 1 and the clashes, or 0)
"""
import glob
import os
import re
import sys

WORD = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {
    "static", "const", "constexpr", "inline", "volatile", "unsigned", "signed", "int", "long",
    "short", "char", "float", "double", "void", "bool", "auto", "struct", "class", "enum",
    "union", "typename", "template", "extern", "thread_local", "mutable", "operator", "std",
    "size_t", "return", "if", "while", "for", "noexcept", "override", "final", "using",
    "typedef", "namespace", "sizeof", "decltype", "new", "delete", "true", "false", "nullptr",
    "main",
}


def strip(text):
    """The code without comments, string and character literals and preprocessor lines."""
    text = re.sub(r"\\\n", " ", text)
    text = re.sub(r'extern\s+"C"', "extern_c", text)
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        else:
            out.append(c)
            i += 1
    lines = [ln for ln in "".join(out).split("\n") if not ln.lstrip().startswith("#")]
    return "\n".join(lines)


def declared_name(stmt):
    """The name a namespace-level declaration introduces, or None."""
    stmt = re.sub(r"template\s*<[^{;]*?>\s*(?=[A-Za-z_])", " ", stmt).strip()
    m = re.search(r"\b(?:struct|class|union|enum(?:\s+class)?)\s+([A-Za-z_]\w*)", stmt)
    if m and "(" not in stmt[: m.start()]:
        return m.group(1)
    m = re.match(r"using\s+([A-Za-z_]\w*)\s*=", stmt)
    if m:
        return m.group(1)
    if re.match(r"using\s", stmt):
        return None  # a using-declaration names an entity declared elsewhere
    if stmt.startswith("typedef"):
        words = WORD.findall(stmt)
        return words[-1] if words else None
    if "operator" in stmt:
        return None
    cut = len(stmt)
    for ch in "(=[{;,":
        k = stmt.find(ch)
        if 0 <= k < cut:
            cut = k
    words = [w for w in WORD.findall(stmt[:cut]) if w not in KEYWORDS]
    return words[-1] if words else None


def local_names(path):
    """Names a source file declares in an anonymous namespace or as a file-level static."""
    code = strip(open(path, encoding="utf-8", errors="replace").read())
    names = set()
    scopes = []  # per open brace: "ns" (a namespace or extern "C"), "anon", or "block"
    stmt = ""
    for tok in re.finditer(r"[{};]|[^{};]+", code):
        t = tok.group(0)
        at_ns_level = all(s in ("ns", "anon") for s in scopes)
        if t == "{":
            s = stmt.strip()
            if at_ns_level and re.fullmatch(r"(inline\s+)?namespace", s):
                scopes.append("anon")
            elif at_ns_level and (re.match(r"(inline\s+)?namespace\b", s) or s == "extern_c"):
                scopes.append("ns")
            else:
                if at_ns_level and s and ("anon" in scopes or re.match(r"static\b", s)):
                    name = declared_name(s)
                    if name:
                        names.add(name)
                scopes.append("block")
            stmt = ""
        elif t == "}":
            if scopes:
                scopes.pop()
            stmt = ""
        elif t == ";":
            s = stmt.strip()
            if at_ns_level and s and ("anon" in scopes or re.match(r"static\b", s)):
                name = declared_name(s)
                if name:
                    names.add(name)
            stmt = ""
        else:
            if scopes and scopes[-1] == "block" and not all(x in ("ns", "anon") for x in scopes):
                continue
            stmt += t
    # An enum's or a struct's name is declared; its members are seen through it.
    return names


def words(path):
    return set(WORD.findall(strip(open(path, encoding="utf-8", errors="replace").read())))


def main():
    build = sys.argv[1]
    batches = [b for b in glob.glob(os.path.join(build, "**", "*_batches", "batch_*"), recursive=True)
               if re.search(r"/batch_\d+\.(c|cpp)$", b)]
    clashes = []
    for batch in sorted(batches):
        files = re.findall(r'#include\s+"([^"]+)"', open(batch).read())
        # The test programs' batches are checked by their compile errors.
        if len(files) < 2 or any(f.endswith("_test.cpp") for f in files):
            continue
        locals_ = {f: local_names(f) for f in files}
        used = {f: words(f) for f in files}
        for a in files:
            for b in files:
                if a == b:
                    continue
                # The batch gives each file's log tag its own name.
                for name in sorted(locals_[a] & used[b] - {"kTag", "kSource"}):
                    clashes.append(f"{os.path.relpath(batch, build)}: {name}: local to {a}, "
                                   f"a word of {b}")
    for line in clashes:
        print(line)
    print(f"unity batches: {len(batches)} checked, {len(clashes)} clashes")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
