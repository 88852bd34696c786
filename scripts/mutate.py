#!/usr/bin/env python3
"""Mutation testing of the driver: one small change at a time in src/, a
rebuild of the native build and a run of the driver's tests. A mutant that
the tests do not notice (a survivor) is either a missing test or a change that
means the same program; the second kind is listed, with the reason, in
tests/mutation/equivalent.txt.

The work tree is never touched: every worker mutates a copy of the sources in
a build folder of its own. The copy is of the last commit (HEAD), unless
--work-tree asks for the files as they are now.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EQUIVALENT_LIST = os.path.join(TOP, "tests", "mutation", "equivalent.txt")

# Operators are mutated only where clang-format put blanks around them, which
# keeps template brackets, includes, pointers and shifts out of the way.
BINARY_SWAPS = [
    (" == ", " != "), (" != ", " == "),
    (" < ", " <= "), (" <= ", " < "), (" > ", " >= "), (" >= ", " > "),
    (" && ", " || "), (" || ", " && "),
    (" + ", " - "), (" - ", " + "), (" * ", " / "),
    (" & ", " | "), (" | ", " & "),
    (" += ", " -= "), (" -= ", " += "),
]
RETURN_SWAPS = [("return true;", "return false;"), ("return false;", "return true;")]
NUMBER = re.compile(r"(?<![\w.])(\d+)(u|U|ull|ULL|L)?(?![\w.])")
NOT = re.compile(r"!(?!=)")
INCREMENT = re.compile(r"\+\+|--")
RETURN_VALUE = re.compile(r"^(\s*return )(.+);\s*$")
STATEMENT = re.compile(r"^\s*[A-Za-z_][\w:.\->\[\]()]*\s*(=|\(|->|\.|\+\+|--).*;\s*$")
SKIP_LINE = re.compile(r"^\s*(#|//|static_assert|case |default:|namespace|using |typedef |template|\}|\{)")
# Special members and pure virtual functions: removing or renumbering them
# only breaks the build.
DECLARATION_ONLY = re.compile(r"= (delete|default);|^\s*virtual .*= 0;")
# Test programs run first, in one process each (see Worker.quick_test).
QUICK_PROGRAMS = ["unit_tests", "host_tests"]
WINDOWS_ONLY = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*(_WIN32|__i386__|_M_IX86|__MINGW32__)")


def strip_strings(line):
    """The line with string and character literals blanked, so no operator
    inside a text is taken for code."""
    return re.sub(r'"(\\.|[^"\\])*"|\'(\\.|[^\'\\])*\'', lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', line)


def native_lines(lines):
    """Indices of lines that the native build compiles as driver code."""
    stack = []  # per open #if: (this branch is Windows-only, the #else branch is)
    result = []
    for index, line in enumerate(lines):
        if re.match(r"^\s*#\s*(if|ifdef|ifndef)\b", line):
            about_windows = bool(WINDOWS_ONLY.match(line))
            negated = bool(re.match(r"^\s*#\s*(ifndef|if\s+!)", line))
            windows = about_windows and not negated
            stack.append((windows, about_windows and negated))
            continue
        if re.match(r"^\s*#\s*(else|elif)\b", line) and stack:
            stack[-1] = (stack[-1][1], stack[-1][1])
            continue
        if re.match(r"^\s*#\s*endif\b", line) and stack:
            stack.pop()
            continue
        if any(windows for windows, _ in stack):
            continue
        result.append(index)
    return result


def mutants_of(path):
    """Every mutant of one file: (line number, original line, mutated line)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    in_comment = False
    for index in native_lines(lines):
        line = lines[index]
        if "/*" in line:
            in_comment = "*/" not in line
            continue
        if in_comment:
            in_comment = "*/" not in line
            continue
        if SKIP_LINE.match(line) or not line.strip() or DECLARATION_ONLY.search(line):
            continue
        code = line.split("//")[0] if "//" in strip_strings(line) else line
        plain = strip_strings(code)
        seen = set()

        def add(mutated):
            if mutated != line and mutated not in seen:
                seen.add(mutated)
                found.append((index + 1, line, mutated))

        for old, new in BINARY_SWAPS:
            for m in re.finditer(re.escape(old), plain):
                add(line[: m.start()] + new + line[m.end():])
        for old, new in RETURN_SWAPS:
            if old in plain:
                add(line.replace(old, new))
        for m in NUMBER.finditer(plain):
            value = int(m.group(1))
            for replacement in ([1] if value == 0 else [0, value + 1] if value == 1 else [value + 1, value - 1]):
                add(line[: m.start(1)] + str(replacement) + line[m.end(1):])
        for m in NOT.finditer(plain):
            add(line[: m.start()] + line[m.end():])
        for m in INCREMENT.finditer(plain):
            add(line[: m.start()] + ("--" if m.group(0) == "++" else "++") + line[m.end():])
        ret = RETURN_VALUE.match(plain)
        if ret and ret.group(2).strip() not in ("0", "nullptr", "true", "false", "kStatusOk", "S_OK"):
            add(line[: len(ret.group(1))] + "0;")
        header_declaration = path.endswith(".h") and "{" not in plain
        if STATEMENT.match(plain) and not header_declaration and not plain.rstrip().endswith(")") and not re.match(
                r"^\s*(const |constexpr |auto |static |[\w:<>*&]+\s+[\w*&]+\s*(=|\(|\[|;))", plain):
            add(re.sub(r"\S.*$", "/* deleted */;", line, count=1))
    return found


class EquivalentList:
    """Listed survivors: 'file | original | mutated | reason', texts as in
    the source with surrounding blanks trimmed. The code itself may hold
    ' | ', so a mutant is found by the whole prefix of its line, not by
    splitting."""

    def __init__(self, path=EQUIVALENT_LIST):
        self.lines = []
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                self.lines = [raw.strip() for raw in f if raw.strip() and not raw.lstrip().startswith("#")]

    def __contains__(self, key):
        prefix = " | ".join(key) + " | "
        return any(line.startswith(prefix) and len(line) > len(prefix) for line in self.lines)

    def __len__(self):
        return len(self.lines)


def load_equivalent():
    return EquivalentList()


def sync_tree(source, target):
    """Makes `target` a copy of `source`. A file whose bytes are already
    there keeps its time stamp (the next build reuses its objects); any other
    gets a fresh one. Copying the snapshot's own older times instead would let
    a build folder left by an earlier run keep the objects of its last
    mutant."""
    wanted = set()
    for folder, dirs, names in os.walk(source):
        relative = os.path.relpath(folder, source)
        os.makedirs(os.path.join(target, relative), exist_ok=True)
        for name in names:
            origin = os.path.join(folder, name)
            copy = os.path.normpath(os.path.join(target, relative, name))
            wanted.add(copy)
            if os.path.islink(origin):
                if os.path.lexists(copy):
                    os.remove(copy)
                os.symlink(os.readlink(origin), copy)
                continue
            with open(origin, "rb") as f:
                data = f.read()
            if os.path.isfile(copy) and not os.path.islink(copy):
                with open(copy, "rb") as f:
                    if f.read() == data:
                        continue
            if os.path.lexists(copy):
                os.remove(copy)
            shutil.copy(origin, copy)
    for folder, _, names in os.walk(target):
        for name in names:
            path = os.path.normpath(os.path.join(folder, name))
            if path not in wanted:
                os.remove(path)


class Worker:
    def __init__(self, number, root, snapshot, jobs, timeout, exclude, first_jobs=4, quick=True, sanitizer=""):
        self.root = os.path.abspath(os.path.join(root, f"w{number}"))
        self.sanitizer = sanitizer
        self.first_jobs = first_jobs
        self.quick = quick
        self.snapshot = snapshot
        self.exclude = exclude
        self.source = os.path.join(self.root, "src-tree")
        self.build = os.path.join(self.root, "build")
        self.jobs = jobs
        self.timeout = timeout

    def prepare(self):
        sync_tree(self.snapshot, self.source)
        configure = ["cmake", "-S", self.source, "-B", self.build, "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVORLIX_WARNINGS_AS_ERRORS=OFF",
                     f"-DVORLIX_SANITIZER={self.sanitizer}"]
        run(configure, self.timeout * 5)
        # The first build compiles everything: give it room, not the time of
        # one mutant's rebuild.
        built = run(["cmake", "--build", self.build, "--", f"-j{self.first_jobs}"], self.timeout * 30)
        if built.returncode != 0:
            raise SystemExit(f"mutate: the unchanged tree does not build in {self.root}:\n{built.stdout[-3000:]}")
        status, output = self.build_and_test()
        if status != "survived":
            raise SystemExit(f"mutate: the unchanged tree does not pass in {self.root}:\n{output[-3000:]}")

    def quick_test(self):
        """The driver's own test programs, each in one process that stops at
        its first failure: most mutants die here within seconds. Whatever
        fails in one long session is a difference the host could see too (it
        loads the module once and runs many sessions)."""
        programs = [os.path.join(self.build, "tests", "native", name) for name in QUICK_PROGRAMS]
        programs = [p for p in programs if os.path.exists(p)]
        skip = "-" + ":".join(f"*{word}*" for word in self.exclude.split("|")) if self.exclude else ""
        started = [subprocess.Popen([p, "--gtest_fail_fast", "--gtest_brief=1"] + ([f"--gtest_filter={skip}"] if skip else []),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.build,
                                    start_new_session=True) for p in programs]
        passed = True
        deadline = time.time() + self.timeout * 2
        for process in started:
            try:
                code = process.wait(timeout=max(1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                code = 124
            if code != 0:
                passed = False
                break
        for process in started:
            if process.poll() is None:
                os.killpg(process.pid, 9)
                process.wait()
        return passed

    def build_and_test(self):
        built = run(["cmake", "--build", self.build, "--", f"-j{self.jobs}"], self.timeout * 3)
        if built.returncode != 0:
            return "did not compile", built.stdout
        if self.quick and not self.quick_test():
            return "killed", ""
        command = ["ctest", "--test-dir", self.build, "-LE", "platform", "-j", str(self.jobs),
                   "--stop-on-failure", "--timeout", str(self.timeout)]
        if self.exclude:
            command += ["-E", self.exclude]
        tested = run(command, self.timeout * 4)
        if tested.returncode == 0:
            return "survived", tested.stdout
        return "killed", tested.stdout

    def try_mutant(self, relative, number, mutated):
        path = os.path.join(self.source, relative)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        lines = original.split("\n")
        lines[number - 1] = mutated
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
            status, _ = self.build_and_test()
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
            # A fresh time stamp makes the next build compile the original.
            os.utime(path, None)
        return status


# What a sanitizer build's tests run with: the first report ends the test.
SANITIZER_ENVIRONMENT = {"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1",
                         "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}


def run(command, timeout):
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired as e:
        out = e.stdout if isinstance(e.stdout, str) else (e.stdout or b"").decode(errors="replace")
        return subprocess.CompletedProcess(command, 124, out + "\n(time-out)", "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", help="files under src/ (default: every .cpp and .h there)")
    parser.add_argument("-j", "--workers", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--jobs", type=int, default=2, help="build and test jobs per worker")
    parser.add_argument("--timeout", type=int, default=60, help="seconds per test")
    parser.add_argument("--work", default=os.path.join(TOP, "build", "mutate"))
    parser.add_argument("--list", action="store_true", help="only list the mutants")
    parser.add_argument("--work-tree", action="store_true", help="mutate the files as they are, not HEAD")
    # Real-time audio tests time speech against the clock: under the load of
    # many workers they fail for reasons no mutant caused.
    # The same holds for playing on a sound server.
    parser.add_argument("--exclude", default="Audio|host_program.play",
                        help="tests left out (ctest -E regex, words split at '|'; '' for none)")
    parser.add_argument("--no-quick", action="store_true",
                        help="run only the whole suite (ctest) for every mutant, not the test programs first")
    parser.add_argument("--limit", type=int, default=0, help="try at most this many mutants (0: all)")
    parser.add_argument("--at", action="append", default=[], metavar="FILE:LINE",
                        help="only the mutants of this line (repeatable)")
    parser.add_argument("--sanitizer", default="", choices=["", "address"],
                        help="build with this sanitizer: out-of-bounds mutants then die too (slower)")
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    snapshot = os.path.join(args.work, "snapshot")
    if os.path.isdir(snapshot):
        shutil.rmtree(snapshot)
    if args.work_tree:
        shutil.copytree(TOP, snapshot, ignore=shutil.ignore_patterns("build", ".git", "dist"), symlinks=True)
    else:
        os.makedirs(snapshot)
        archive = subprocess.run(["git", "-C", TOP, "archive", "HEAD"], stdout=subprocess.PIPE, check=True)
        subprocess.run(["tar", "-x", "-C", snapshot], input=archive.stdout, check=True)

    files = args.files or sorted(
        os.path.relpath(os.path.join(d, n), snapshot)
        for d, _, names in os.walk(os.path.join(snapshot, "src")) for n in names if n.endswith((".cpp", ".h")))
    files = [os.path.relpath(os.path.abspath(f), TOP) if os.path.isabs(f) else os.path.normpath(f) for f in files]
    todo = [(f, n, o, m) for f in files for (n, o, m) in mutants_of(os.path.join(snapshot, f))]
    if args.at:
        todo = [t for t in todo if f"{t[0]}:{t[1]}" in args.at]
    if args.limit:
        todo = todo[: args.limit]
    if args.list:
        for f, n, o, m in todo:
            print(f"{f}:{n}: {o.strip()}  ->  {m.strip()}")
        print(f"{len(todo)} mutants")
        return 0

    if args.sanitizer:
        os.environ.update(SANITIZER_ENVIRONMENT)
    equivalent = load_equivalent()
    started = time.time()
    workers = [Worker(i, args.work, snapshot, args.jobs, args.timeout, args.exclude, quick=not args.no_quick,
                      sanitizer=args.sanitizer) for i in range(max(1, min(args.workers, len(todo))))]
    print(f"mutate: {len(todo)} mutants in {len(files)} files, {len(workers)} workers; preparing", flush=True)
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(lambda w: w.prepare(), workers))

    free = list(workers)
    lock = threading.Lock()
    results = []

    def attempt(item):
        with lock:
            worker = free.pop()
        try:
            status = worker.try_mutant(item[0], item[1], item[3])
        finally:
            with lock:
                free.append(worker)
        with lock:
            results.append((item, status))
            done = len(results)
        if status == "survived":
            listed = (item[0], item[2].strip(), item[3].strip()) in equivalent
            print(f"  {'equivalent' if listed else 'survived'} {item[0]}:{item[1]}: {item[2].strip()}  ->  "
                  f"{item[3].strip()}", flush=True)
        if done % 25 == 0:
            print(f"mutate: {done}/{len(todo)} ({time.time() - started:.0f} s)", flush=True)

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(attempt, todo))

    print()
    print(f"{'file':40} {'killed':>7} {'survived':>9} {'equivalent':>11} {'no compile':>11}")
    survivors = []
    totals = [0, 0, 0, 0]
    for f in files:
        counts = [0, 0, 0, 0]
        for (item, status) in results:
            if item[0] != f:
                continue
            if status == "killed":
                counts[0] += 1
            elif status == "did not compile":
                counts[3] += 1
            elif (item[0], item[2].strip(), item[3].strip()) in equivalent:
                counts[2] += 1
            else:
                counts[1] += 1
                survivors.append(item)
        totals = [a + b for a, b in zip(totals, counts)]
        print(f"{f:40} {counts[0]:7} {counts[1]:9} {counts[2]:11} {counts[3]:11}")
    print(f"{'all':40} {totals[0]:7} {totals[1]:9} {totals[2]:11} {totals[3]:11}")
    print(f"mutate: {time.time() - started:.0f} s")
    if survivors:
        print("\nsurvivors (neither killed nor listed in tests/mutation/equivalent.txt):")
        for f, n, o, m in sorted(survivors):
            print(f"{f}:{n}: {o.strip()}  ->  {m.strip()}")
            print(f"  list line: {f} | {o.strip()} | {m.strip()} | REASON")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
