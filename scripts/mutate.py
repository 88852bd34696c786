#!/usr/bin/env python3
"""Mutation testing of the driver: one small change at a time in src/, a
rebuild of the native build and a run of the driver's tests. A mutant that
the tests do not notice (a survivor) is either a missing test or a change that
means the same program; the second kind is listed, with the reason, in
tests/mutation/equivalent.txt.

Every survivor of the plain build is tried again under AddressSanitizer (with
LeakSanitizer) and then ThreadSanitizer; what they kill counts as killed.

The work tree is never touched: every worker mutates a copy of the sources in
a build folder of its own. The copy is of the last commit (HEAD), unless
--work-tree asks for the files as they are now.
"""

import argparse
import concurrent.futures
import hashlib
import json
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
BOOLEANS = {"true": "false", "false": "true", "TRUE": "FALSE", "FALSE": "TRUE"}
BOOLEAN = re.compile(r"\b(true|false|TRUE|FALSE)\b")
NUMBER = re.compile(r"(?<![\w.])(\d+)(u|U|ull|ULL|L)?(?![\w.])")
HEX_NUMBER = re.compile(r"(?<![\w.])0[xX]([0-9A-Fa-f]+)(u|U|ull|ULL|L)?(?![\w.])")
# A named constant handed to a call: an upper-case macro or enumerator
# (CP_ACP, THREAD_PRIORITY_HIGHEST, MAX_PATH) or a kName constant.
CONSTANT_ARGUMENT = re.compile(r"(?:(?<=\()|(?<=, ))([A-Z][A-Z0-9]*_[A-Z0-9_]*[A-Z0-9]|[A-Z]{3,}|k[A-Z]\w*)(?=\s*[,)])")
NOT_CONSTANTS = {"TRUE", "FALSE", "NULL", "WINAPI", "CALLBACK", "STDMETHODCALLTYPE"}
NOT = re.compile(r"!(?!=)")
INCREMENT = re.compile(r"\+\+|--")
RETURN_VALUE = re.compile(r"^(\s*return )(.+);\s*$")
STATEMENT = re.compile(r"^\s*\**[A-Za-z_][\w:.\->\[\]()]*\s*(=|\(|->|\.|\+\+|--)")
JUMP = re.compile(r"^\s*(break|continue|return)\s*;\s*$")
# An object made for its constructor and destructor (a lock guard).
GUARD = re.compile(r"^\s*[A-Z]\w*(<[^;]*>)?\s+\w+\((.*)\);\s*$")
COMPOUND = re.compile(r"^\s*(if|for|while|switch)\s*\(")
DECLARATION = re.compile(r"^\s*(const |constexpr |auto |static |[\w:<>*&]+\s+[\w*&]+\s*(=|\(|\[|;|\{))")
CONDITION = re.compile(r"\b(if|while)\s*\(")
SKIP_LINE = re.compile(r"^\s*(#|//|static_assert|case |default:|namespace|using |typedef |template|\}|\{)")
# Special members and pure virtual functions: removing or renumbering them
# only breaks the build.
DECLARATION_ONLY = re.compile(r"= (delete|default);|^\s*virtual .*= 0;")
# Test programs run first, in one process each (see Worker.quick_test).
QUICK_PROGRAMS = ["unit_tests", "host_tests"]
WINDOWS_ONLY = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*(_WIN32|__i386__|_M_IX86|__MINGW32__)")
# Code lines on each side of a mutated line that its list entry's context
# covers (more where the same text stands elsewhere with the same neighbours).
CONTEXT_LINES = 2
SANITIZERS = ["address", "thread"]
# What a sanitizer build's tests run with: the first report ends the test.
SANITIZER_ENVIRONMENT = {
    "address": {"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1",
                "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"},
    "thread": {"TSAN_OPTIONS": "halt_on_error=1:second_deadlock_stack=1"},
    "": {},
}
# Sanitizer builds are Debug builds and run slower.
SANITIZER_SLOWDOWN = {"": 1, "address": 3, "thread": 4}


def strip_strings(line):
    """The line with string and character literals blanked, so no operator
    inside a text is taken for code."""
    return re.sub(r'"(\\.|[^"\\])*"|\'(\\.|[^\'\\])*\'', lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', line)


def code_part(line):
    """The line without its trailing // comment."""
    plain = strip_strings(line)
    at = plain.find("//")
    return line if at < 0 else line[:at]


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


def code_lines(lines):
    """(index, text) of every line that holds code: comments and blank lines
    left out, the text stripped."""
    found = []
    in_comment = False
    for index, line in enumerate(lines):
        text = line
        if in_comment:
            if "*/" not in text:
                continue
            text = text[text.index("*/") + 2:]
            in_comment = False
        plain = strip_strings(text)
        if "/*" in plain and "*/" not in plain[plain.index("/*"):]:
            text = text[:plain.index("/*")]
            in_comment = True
        text = code_part(text).strip()
        if text:
            found.append((index, text))
    return found


class Contexts:
    """The context of each code line of a file: a short hash of the line and
    the code lines around it, so that a list entry names one placement and
    goes stale when what stands around it changes."""

    def __init__(self, lines):
        self.code = code_lines(lines)
        self.position = {index: p for p, (index, _) in enumerate(self.code)}
        self.by_text = {}
        for p, (_, text) in enumerate(self.code):
            self.by_text.setdefault(text, []).append(p)

    def window(self, p, k):
        return "\n".join(text for _, text in self.code[max(0, p - k): p + k + 1])

    def of(self, index):
        p = self.position.get(index)
        if p is None:
            return None
        k = CONTEXT_LINES
        others = [q for q in self.by_text[self.code[p][1]] if q != p]
        while others and k < len(self.code) and any(self.window(q, k) == self.window(p, k) for q in others):
            k += 1
        return hashlib.sha1(self.window(p, k).encode("utf-8")).hexdigest()[:8]


def matching_paren(text, open_at):
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def split_top_level(text, operators=(" && ", " || ")):
    """Spans (start, end) of the operands of a chain of && and || at depth 0."""
    spans, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0:
            for op in operators:
                if text.startswith(op, i):
                    spans.append((start, i))
                    start = i + len(op)
                    i = start - 1
                    break
        i += 1
    spans.append((start, len(text)))
    return spans


def statement_extent(plains, first):
    """How a statement that starts at line `first` ends: ('simple', last) for
    one that ends with ';' at depth 0, ('compound', first) for one that opens
    a block, None for anything else (an initialiser list, an enum)."""
    depth = 0
    for index in range(first, min(len(plains), first + 12)):
        for c in plains[index]:
            if c in "([":
                depth += 1
            elif c in ")]":
                depth -= 1
            elif depth == 0 and c == ";":
                return ("simple", index)
            elif depth == 0 and c == "{":
                return ("compound", first)
            elif depth == 0 and c == ",":
                return None
    return None


def mutants_of(path):
    """Every mutant of one file: (line number, original line, mutated line,
    context)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    contexts = Contexts(lines)
    plains = [strip_strings(code_part(line)) for line in lines]
    found = []
    in_comment = False
    previous = ";"  # how the last code line ended
    for index in native_lines(lines):
        line = lines[index]
        if "/*" in line:
            in_comment = "*/" not in line
            continue
        if in_comment:
            in_comment = "*/" not in line
            continue
        plain = plains[index]
        stripped = plain.strip()
        if not stripped:
            continue
        starts_statement = previous[-1:] in (";", "{", "}", ":") or previous in ("else",)
        previous = stripped
        if SKIP_LINE.match(line) or DECLARATION_ONLY.search(line):
            continue
        context = contexts.of(index)
        seen = set()

        def add(mutated):
            if mutated != line and mutated not in seen:
                seen.add(mutated)
                found.append((index + 1, line, mutated, context))

        for old, new in BINARY_SWAPS:
            for m in re.finditer(re.escape(old), plain):
                add(line[: m.start()] + new + line[m.end():])
        for m in BOOLEAN.finditer(plain):
            add(line[: m.start()] + BOOLEANS[m.group(1)] + line[m.end():])
        for m in NUMBER.finditer(plain):
            value = int(m.group(1))
            for replacement in ([1] if value == 0 else [0, value + 1] if value == 1 else [value + 1, value - 1]):
                add(line[: m.start(1)] + str(replacement) + line[m.end(1):])
        for m in HEX_NUMBER.finditer(plain):
            digits = m.group(1)
            value = int(digits, 16)
            upper = digits.upper() == digits
            for replacement in ([1] if value == 0 else [value + 1, value - 1]):
                text = format(replacement, "0%dX" % len(digits) if upper else "0%dx" % len(digits))
                add(line[: m.start(1)] + text + line[m.end(1):])
        for m in CONSTANT_ARGUMENT.finditer(plain):
            if m.group(1) not in NOT_CONSTANTS:
                add(line[: m.start(1)] + "0" + line[m.end(1):])
        for m in NOT.finditer(plain):
            add(line[: m.start()] + line[m.end():])
        for m in INCREMENT.finditer(plain):
            add(line[: m.start()] + ("--" if m.group(0) == "++" else "++") + line[m.end():])
        ret = RETURN_VALUE.match(plain)
        if ret and ret.group(2).strip() not in ("0", "nullptr", "true", "false", "kStatusOk", "S_OK"):
            add(line[: len(ret.group(1))] + "0;")
        # A condition forced either way, and each operand of a chain of
        # && and || forced either way.
        leading_condition_forced = False
        for m in CONDITION.finditer(plain):
            open_at = m.end() - 1
            close_at = matching_paren(plain, open_at)
            if close_at < 0:
                continue
            inner = plain[open_at + 1:close_at]
            if re.match(r"^\s*[\w:<>]+\s*\*?\s*\w+\s*=[^=]", inner) or ";" in inner:
                continue  # a declaration in the condition, or a for's header
            forced = ("false",) if m.group(1) == "while" else ("true", "false")
            for value in forced:
                add(line[: open_at + 1] + value + line[close_at:])
            leading_condition_forced |= m.start() == len(plain) - len(plain.lstrip())
            spans = split_top_level(inner)
            if len(spans) > 1:
                for start, end in spans:
                    text = inner[start:end]
                    lead = len(text) - len(text.lstrip())
                    trail = len(text.rstrip())
                    at, until = open_at + 1 + start + lead, open_at + 1 + start + trail
                    for value in ("true", "false"):
                        add(line[:at] + value + line[until:])
        # Statements deleted: a whole statement on one line, a jump, a guard
        # object, or (with `if (false)` in front) one that spans lines or
        # opens a block.
        if not starts_statement or stripped.startswith(("else", ":")):
            continue
        if JUMP.match(plain) or GUARD.match(plain):
            add(re.sub(r"\S.*$", "/* deleted */;", line, count=1))
            continue
        is_statement = STATEMENT.match(plain) and not DECLARATION.match(plain)
        is_compound = COMPOUND.match(plain)
        if not (is_statement or is_compound) or stripped.startswith("return"):
            continue
        extent = statement_extent(plains, index)
        if extent is None:
            continue
        kind, last = extent
        if kind == "simple" and last == index:
            # `if (c) x;` deleted is the same program as its condition forced
            # false, tried above.
            if not leading_condition_forced:
                add(re.sub(r"\S.*$", "/* deleted */;", line, count=1))
        else:
            indent = line[: len(line) - len(line.lstrip())]
            add(indent + "if (false) " + line.lstrip())
    return found


class EquivalentList:
    """The list of survivors that tests/mutation/equivalent.txt accounts for.
    Each entry is 'file | context | original line | mutated line | reason'
    (texts as in the source, blanks around them trimmed; the context is the
    hash `mutate.py --list` prints). An entry stands under one of two
    headings: [same program] (the mutant cannot be told apart by any caller)
    or [needs] (no test can be written yet; the reason says what it needs).
    The code may hold ' | ' itself, so an entry is found by the whole prefix
    of its line, not by splitting."""

    SECTIONS = ("same program", "needs")

    def __init__(self, path=EQUIVALENT_LIST):
        self.entries = []  # (section, line text, line number in the list)
        self.problems = []
        section = None
        if not os.path.exists(path):
            return
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                text = raw.strip()
                if not text or text.startswith("#"):
                    continue
                heading = re.match(r"^\[(.+)\]$", text)
                if heading:
                    section = heading.group(1)
                    if section not in self.SECTIONS:
                        self.problems.append(f"line {number}: unknown heading [{section}]")
                    continue
                if section is None:
                    self.problems.append(f"line {number}: an entry before any heading")
                    continue
                if text.count(" | ") < 4:
                    self.problems.append(f"line {number}: not 'file | context | original | mutated | reason'")
                    continue
                self.entries.append((section, text, number))

    @staticmethod
    def key(relative, original, mutated, context):
        return f"{relative} | {context} | {original.strip()} | {mutated.strip()} | "

    def find(self, key):
        """The entries that a mutant's key covers."""
        return [e for e in self.entries if e[1].startswith(key) and len(e[1]) > len(key)]

    def section_of(self, key):
        found = self.find(key)
        return found[0][0] if len(found) == 1 else None

    def __len__(self):
        return len(self.entries)

    def count(self, section):
        return sum(1 for e in self.entries if e[0] == section)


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


FAILED_TEST = re.compile(r"^\[  FAILED  \] ([\w/.]+)", re.M)
CTEST_FAILED = re.compile(r"^\s*\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|[^)]*)\)", re.M)


class Worker:
    def __init__(self, name, root, snapshot, jobs, timeout, exclude, first_jobs=4, quick=True, sanitizer="",
                 quick_only=False, first=""):
        self.name = name
        self.first = first
        self.quick_only = quick_only
        self.root = os.path.abspath(os.path.join(root, name))
        self.sanitizer = sanitizer
        self.first_jobs = first_jobs
        self.quick = quick
        self.snapshot = snapshot
        self.exclude = exclude
        self.source = os.path.join(self.root, "src-tree")
        self.build = os.path.join(self.root, "build")
        self.jobs = jobs
        self.timeout = timeout * SANITIZER_SLOWDOWN[sanitizer]
        self.environment = dict(os.environ, **SANITIZER_ENVIRONMENT[sanitizer])

    def prepare(self):
        sync_tree(self.snapshot, self.source)
        build_type = "Debug" if self.sanitizer else "RelWithDebInfo"
        configure = ["cmake", "-S", self.source, "-B", self.build, "-G", "Ninja",
                     f"-DCMAKE_BUILD_TYPE={build_type}", "-DVORLIX_WARNINGS_AS_ERRORS=OFF",
                     f"-DVORLIX_SANITIZER={self.sanitizer}"]
        run(configure, self.timeout * 5)
        # The first build compiles everything: give it room, not the time of
        # one mutant's rebuild.
        built = run(["cmake", "--build", self.build, "--", f"-j{self.first_jobs}"], self.timeout * 30)
        if built.returncode != 0:
            raise SystemExit(f"mutate: the unchanged tree does not build in {self.root}:\n{built.stdout[-3000:]}")
        for attempt in range(3):
            status, killer = self.build_and_test()
            if status == "survived":
                return
        raise SystemExit(f"mutate: the unchanged tree does not pass in {self.root}: {killer}")

    def quick_test(self):
        """The driver's own test programs, each in one process that stops at
        its first failure: most mutants die here within seconds. Whatever
        fails in one long session is a difference the host could see too (it
        loads the module once and runs many sessions). Returns (program, the
        first failing test or None) of the first program that failed, or
        None."""
        programs = [os.path.join(self.build, "tests", "native", name) for name in QUICK_PROGRAMS]
        programs = [p for p in programs if os.path.exists(p)]
        if self.first:
            # The tests named for the files being mutated, before the rest:
            # they kill most of those mutants within seconds.
            failed = self.run_programs(programs, self.first)
            if failed:
                return failed
        return self.run_programs(programs)

    def run_programs(self, programs, only=None):
        """Each program once, at the same time, stopping at its first failure;
        (program, the first failing test or None) of the first that failed."""
        filters = self.gtest_filter()
        if only:
            skip = filters[0][len("--gtest_filter="):] if filters else ""
            filters = [f"--gtest_filter={only}{skip}"]
        outputs = [os.path.join(self.root, f"quick-{i}.log") for i in range(len(programs))]
        started = []
        for program, output in zip(programs, outputs):
            with open(output, "w") as sink:
                started.append(subprocess.Popen(
                    [program, "--gtest_fail_fast", "--gtest_brief=1"] + filters,
                    stdout=sink, stderr=subprocess.STDOUT, cwd=self.build, start_new_session=True,
                    env=self.environment))
        failed = None
        deadline = time.time() + self.timeout * 2
        for process, program, output in zip(started, programs, outputs):
            try:
                code = process.wait(timeout=max(1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                code = 124
            if code != 0:
                with open(output, errors="replace") as f:
                    names = FAILED_TEST.findall(f.read())
                failed = (program, names[0] if names else None)
                break
        for process in started:
            if process.poll() is None:
                os.killpg(process.pid, 9)
                process.wait()
        return failed

    def gtest_filter(self, only=None):
        skip = "-" + ":".join(f"*{word}*" for word in self.exclude.split("|")) if self.exclude else ""
        if only:
            return [f"--gtest_filter={only}"]
        return [f"--gtest_filter={skip}"] if skip else []

    def fails_again(self, program, test):
        """Whether the failure repeats: a test that fails only now and then
        under load (timing) must not count as a kill. The failing test runs
        again alone; one that passes alone may have failed for what an
        earlier test of the same process left behind (a difference the host
        could meet too), so then the whole program runs once more."""
        if program == "ctest":
            command = ["ctest", "--test-dir", self.build, "-R", f"^{re.escape(test)}$", "--timeout",
                       str(self.timeout)]
            return run(command, self.timeout * 3, self.environment, cwd=self.build).returncode != 0
        if test and run([program, "--gtest_brief=1"] + self.gtest_filter(test), self.timeout * 3, self.environment,
                        cwd=self.build).returncode != 0:
            return True
        whole = [program, "--gtest_brief=1", "--gtest_fail_fast"] + self.gtest_filter()
        return run(whole, self.timeout * 3, self.environment, cwd=self.build).returncode != 0

    def test_once(self):
        """('killed', what failed, confirmed) or ('survived', '', True)."""
        if self.quick:
            failed = self.quick_test()
            if failed:
                program, test = failed
                what = test or f"{os.path.basename(program)} (no test named: a crash or a time-out)"
                return "killed", what, self.fails_again(program, test)
            if self.quick_only:
                return "survived", "", True
        command = ["ctest", "--test-dir", self.build, "-LE", "platform", "-j", str(self.jobs),
                   "--stop-on-failure", "--timeout", str(self.timeout)]
        if self.exclude:
            command += ["-E", self.exclude]
        tested = run(command, self.timeout * 6, self.environment)
        if tested.returncode == 0:
            return "survived", "", True
        names = CTEST_FAILED.findall(tested.stdout)
        if not names:
            return "killed", "ctest", True
        return "killed", f"{names[0][0]} ({names[0][1]})", self.fails_again("ctest", names[0][0])

    def build_and_test(self):
        """('did not compile' | 'killed' | 'survived' | 'flaky', what failed).
        A kill counts when the failing test fails again on its own; when it
        does not, the tests run once more, and a second unconfirmed failure
        is reported as flaky (judged by hand)."""
        built = run(["cmake", "--build", self.build, "--", f"-j{self.jobs}"], self.timeout * 3)
        if built.returncode != 0:
            return "did not compile", ""
        for attempt in range(2):
            status, what, confirmed = self.test_once()
            if status == "survived" or confirmed:
                return status, what
        return "flaky", what

    def try_mutant(self, relative, number, mutated):
        path = os.path.join(self.source, relative)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        lines = original.split("\n")
        lines[number - 1] = mutated
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
            result = self.build_and_test()
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
            # A fresh time stamp makes the next build compile the original.
            os.utime(path, None)
        return result


def run(command, timeout, environment=None, cwd=None):
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout, errors="replace", env=environment, cwd=cwd)
    except subprocess.TimeoutExpired as e:
        out = e.stdout if isinstance(e.stdout, str) else (e.stdout or b"").decode(errors="replace")
        return subprocess.CompletedProcess(command, 124, out + "\n(time-out)", "")


def run_pass(label, items, workers, started, results):
    """Tries every item on the workers; records (status, killer) per item."""
    free = list(workers)
    lock = threading.Lock()
    done = [0]

    def attempt(item):
        with lock:
            worker = free.pop()
        try:
            status, killer = worker.try_mutant(item[0], item[1], item[3])
        finally:
            with lock:
                free.append(worker)
        with lock:
            results[item] = (status, killer)
            done[0] += 1
            count = done[0]
        if status in ("survived", "flaky") or (label != "plain" and status == "killed"):
            print(f"  {label}: {status} {item[0]}:{item[1]}: {item[2].strip()}  ->  {item[3].strip()}" +
                  (f"  [{killer}]" if killer else ""), flush=True)
        if count % 25 == 0 or count == len(items):
            print(f"mutate: {label} {count}/{len(items)} ({time.time() - started:.0f} s)", flush=True)

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(attempt, items))


# What one worker's test program takes at most, in GiB, by build: a
# ThreadSanitizer host_tests holds about 2 GiB. More workers than the
# machine's memory holds get killed by the kernel, and a test program that
# was killed would count as a kill of its mutant.
MEMORY_PER_WORKER = {"": 0.5, "address": 1.5, "thread": 2.5}


def workers_for_memory(count, sanitizer):
    try:
        with open("/proc/meminfo", encoding="ascii") as info:
            fields = dict(line.split(":", 1) for line in info)
        available = int(fields["MemAvailable"].split()[0]) / (1024 * 1024)
    except (OSError, KeyError, ValueError):
        return count
    return max(1, min(count, int(available / MEMORY_PER_WORKER.get(sanitizer, 1.0))))


def make_workers(label, count, args, snapshot, sanitizer):
    # The sanitizer passes try survivors of the plain build under a sanitizer.
    # By default they run the driver's own test programs (unit_tests,
    # host_tests) only: what a sanitizer reports is a fault in the driver's
    # code those programs reach, and the whole suite under a sanitizer, once
    # per survivor, would take most of a day. --sanitizer-suite full runs the
    # whole suite as well.
    full = args.sanitizer_suite == "full"
    workers = [Worker(f"{label}{i}", args.work, snapshot, args.jobs, args.timeout, args.exclude,
                      quick=not args.no_quick and (not sanitizer or not full), sanitizer=sanitizer,
                      quick_only=bool(sanitizer) and not full, first=args.first) for i in range(count)]
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(lambda w: w.prepare(), workers))
    return workers


def check_list(equivalent, todo, files_in_scope):
    """Placement of every entry of the files in scope: the mutant it covers,
    or none (stale), or several (ambiguous)."""
    covered = {}
    for item in todo:
        key = EquivalentList.key(item[0], item[2], item[3], item[4])
        for entry in equivalent.find(key):
            covered.setdefault(entry[2], []).append(item)
    stale, ambiguous = [], []
    for section, text, number in equivalent.entries:
        if text.split(" | ", 1)[0] not in files_in_scope:
            continue
        placements = covered.get(number, [])
        if not placements:
            stale.append((number, text))
        elif len({(p[0], p[1]) for p in placements}) > 1:
            ambiguous.append((number, text, placements))
    return covered, stale, ambiguous


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", help="files under src/ (default: every .cpp and .h there)")
    parser.add_argument("-j", "--workers", type=int, default=max(1, min(6, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--jobs", type=int, default=2, help="build and test jobs per worker")
    parser.add_argument("--timeout", type=int, default=60, help="seconds per test (sanitizer builds: 3 and 4 times)")
    parser.add_argument("--work", default=os.path.join(TOP, "build", "mutate"))
    parser.add_argument("--list", action="store_true", help="only list the mutants, with their list keys")
    parser.add_argument("--check-list", action="store_true",
                        help="only say where each entry of the list stands; stale or ambiguous entries exit 1")
    parser.add_argument("--work-tree", action="store_true", help="mutate the files as they are, not HEAD")
    # The tests that play real speech time it against the clock: under the
    # load of many workers they fail for reasons no mutant caused. The same
    # holds for playing on a sound server. The driver's own audio path is
    # tested on the stand-in's simulated device and stays in.
    parser.add_argument("--exclude", default="HostAudioTest|host_program.play",
                        help="tests left out (ctest -E regex, words split at '|'; '' for none)")
    parser.add_argument("--first", default="",
                        help="a GoogleTest filter of the tests that cover the files mutated: run before the rest "
                             "of the test programs, so that most mutants die in seconds; a mutant they miss still "
                             "meets every test")
    parser.add_argument("--no-quick", action="store_true",
                        help="run only the whole suite (ctest) for every mutant, not the test programs first")
    parser.add_argument("--limit", type=int, default=0, help="try at most this many mutants (0: all)")
    parser.add_argument("--at", action="append", default=[], metavar="FILE:LINE",
                        help="only the mutants of this line (repeatable)")
    parser.add_argument("--sanitizers", default=",".join(SANITIZERS),
                        help="sanitizer builds that every survivor is tried in again, in order ('' for none)")
    parser.add_argument("--results", default="", help="write every mutant's result here (JSON)")
    parser.add_argument("--sanitizer-suite", choices=("programs", "full"), default="programs",
                        help="what the sanitizer passes run for each survivor: the driver's test programs "
                             "(unit_tests, host_tests; the default) or the whole suite")
    parser.add_argument("--sanitizers-only", action="store_true",
                        help="with --retry of a plain run's results: take its survivors as survivors of the plain "
                             "build and run only the sanitizer passes")
    parser.add_argument("--retry", default="", metavar="RESULTS",
                        help="try only the survivors (and flaky ones) of an earlier run's results file that the list "
                             "does not cover, against the tests as they are now")
    parser.add_argument("--thread-files", default="src/engine/",
                        help="ThreadSanitizer tries only the survivors of files whose path matches this regex: the "
                             "code that the host's, the worker's and SAPI's threads share")
    args = parser.parse_args()
    if args.sanitizers_only and not args.retry:
        parser.error("--sanitizers-only needs --retry")
    sanitizers = [s for s in args.sanitizers.split(",") if s]
    for s in sanitizers:
        if s not in SANITIZERS:
            parser.error(f"unknown sanitizer {s} (known: {', '.join(SANITIZERS)})")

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
    head = subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                          text=True).stdout.strip()

    files = args.files or sorted(
        os.path.relpath(os.path.join(d, n), snapshot)
        for d, _, names in os.walk(os.path.join(snapshot, "src")) for n in names if n.endswith((".cpp", ".h")))
    files = [os.path.relpath(os.path.abspath(f), TOP) if os.path.isabs(f) else os.path.normpath(f) for f in files]
    todo = [(f, n, o, m, c) for f in files for (n, o, m, c) in mutants_of(os.path.join(snapshot, f))]
    keys = {}
    for item in todo:
        keys.setdefault(EquivalentList.key(item[0], item[2], item[3], item[4]), []).append(item)
    equivalent = EquivalentList()
    for problem in equivalent.problems:
        print(f"tests/mutation/equivalent.txt: {problem}")
    covered, stale, ambiguous = check_list(equivalent, todo, set(files))

    if args.list:
        for f, n, o, m, c in todo:
            print(f"{f}:{n}: {o.strip()}  ->  {m.strip()}")
            print(f"  key: {EquivalentList.key(f, o, m, c)}")
        print(f"{len(todo)} mutants")
        return 0
    if args.check_list:
        for section, text, number in equivalent.entries:
            if text.split(" | ", 1)[0] not in files:
                continue
            placements = covered.get(number, [])
            where = ", ".join(sorted({f"{p[0]}:{p[1]}" for p in placements})) or "STALE"
            print(f"equivalent.txt:{number} [{section}] -> {where}")
        report_list_problems(stale, ambiguous)
        print(f"{len(equivalent)} entries ({equivalent.count('same program')} same program, "
              f"{equivalent.count('needs')} needs), {len(stale)} stale, {len(ambiguous)} ambiguous")
        return 1 if stale or ambiguous or equivalent.problems else 0

    if args.at:
        todo = [t for t in todo if f"{t[0]}:{t[1]}" in args.at]
    if args.retry:
        # The survivors of an earlier run, found again by what they change
        # and where (file, line texts, context), wherever the lines moved.
        with open(args.retry, encoding="utf-8") as f:
            earlier = json.load(f)
        wanted = {(e["file"], e["original"], e["mutated"], e["context"]) for e in earlier
                  if e["status"] in ("survived", "flaky")
                  and not equivalent.section_of(EquivalentList.key(e["file"], e["original"], e["mutated"], e["context"]))}
        todo = [t for t in todo if (t[0], t[2].strip(), t[3].strip(), t[4]) in wanted]
        print(f"mutate: {len(todo)} of the {len(wanted)} survivors of {args.retry} are still mutants here", flush=True)
    if args.limit:
        todo = todo[: args.limit]
    started = time.time()
    results = {}
    count = max(1, min(args.workers, len(todo)))
    print(f"mutate: {len(todo)} mutants in {len(files)} files at {head}, {count} workers; preparing", flush=True)
    if args.sanitizers_only:
        # The mutants are known survivors of the plain build (a --retry of a
        # run that just tried them): only the sanitizer passes run.
        for item in todo:
            results[item] = ("survived", "")
    else:
        run_pass("plain", todo, make_workers("w", count, args, snapshot, ""), started, results)
    passes = {item: "" for item in todo}

    def listed(item):
        return equivalent.section_of(EquivalentList.key(item[0], item[2], item[3], item[4]))

    def write_results():
        if not args.results:
            return
        with open(args.results, "w", encoding="utf-8") as out:
            json.dump([{"file": i[0], "line": i[1], "original": i[2].strip(), "mutated": i[3].strip(),
                        "context": i[4], "status": results[i][0], "killed_by": results[i][1], "pass": passes[i],
                        "listed": listed(i)} for i in todo if i in results], out, indent=1)

    write_results()
    for sanitizer in sanitizers:
        survivors = [item for item in todo if results[item][0] in ("survived", "flaky")]
        if sanitizer == "thread":
            survivors = [item for item in survivors if re.search(args.thread_files, item[0])]
        if not survivors:
            break
        count = workers_for_memory(max(1, min(args.workers, len(survivors))), sanitizer)
        print(f"mutate: {len(survivors)} survivors again under {sanitizer}, {count} workers; preparing", flush=True)
        again = {}
        run_pass(sanitizer, survivors, make_workers(f"{sanitizer}-w", count, args, snapshot, sanitizer), started,
                 again)
        for item, result in again.items():
            if result[0] == "killed":
                results[item] = result
                passes[item] = sanitizer
        write_results()
    elapsed = time.time() - started

    columns = (["killed"] + [f"by {s}" for s in sanitizers] +
               ["survived", "flaky", "same program", "needs", "no compile"])
    print()
    print(f"{'file':40}" + "".join(f" {c:>12}" for c in columns))
    totals = dict.fromkeys(columns, 0)
    survivors, wrongly_listed, flaky = [], [], []
    for f in files:
        counts = dict.fromkeys(columns, 0)
        for item in todo:
            if item[0] != f:
                continue
            status, killer = results[item]
            if status == "did not compile":
                counts["no compile"] += 1
            elif status == "killed":
                counts[f"by {passes[item]}" if passes[item] else "killed"] += 1
                if listed(item):
                    wrongly_listed.append((item, killer))
            elif status == "flaky":
                counts["flaky"] += 1
                flaky.append(item)
            elif listed(item):
                counts[listed(item)] += 1
            else:
                counts["survived"] += 1
                survivors.append(item)
        for c in columns:
            totals[c] += counts[c]
        print(f"{f:40}" + "".join(f" {counts[c]:12}" for c in columns))
    print(f"{'all':40}" + "".join(f" {totals[c]:12}" for c in columns))
    print(f"mutate: {len(todo)} mutants at {head} in {elapsed:.0f} s; the list holds {len(equivalent)} entries "
          f"({equivalent.count('same program')} same program, {equivalent.count('needs')} needs)")
    if sanitizers:
        for sanitizer in sanitizers:
            for item in todo:
                if passes[item] == sanitizer:
                    print(f"  killed by {sanitizer}: {item[0]}:{item[1]}: {item[2].strip()}  ->  {item[3].strip()}"
                          f"  [{results[item][1]}]")
    if survivors:
        print("\nsurvivors (neither killed nor listed in tests/mutation/equivalent.txt):")
        for f, n, o, m, c in sorted(survivors):
            print(f"{f}:{n}: {o.strip()}  ->  {m.strip()}")
            print(f"  list line: {EquivalentList.key(f, o, m, c)}REASON")
    if flaky:
        print("\nflaky (a test failed twice, but neither failure repeated on its own; judge by hand):")
        for item in flaky:
            print(f"{item[0]}:{item[1]}: {item[2].strip()}  ->  {item[3].strip()}  [{results[item][1]}]")
    if wrongly_listed:
        print("\nlisted, but killed (remove these entries):")
        for item, killer in wrongly_listed:
            print(f"{item[0]}:{item[1]}: {item[2].strip()}  ->  {item[3].strip()}  [{killer}]")
    # Stale entries only mean something when their file was mutated whole.
    if not args.at and not args.limit and not args.retry:
        report_list_problems(stale, ambiguous)
    else:
        stale, ambiguous = [], []
    return 1 if survivors or flaky or wrongly_listed or stale or ambiguous or equivalent.problems else 0


def report_list_problems(stale, ambiguous):
    if stale:
        print("\nstale entries of tests/mutation/equivalent.txt (no such mutant where they say; judge again):")
        for number, text in stale:
            print(f"  line {number}: {text}")
    if ambiguous:
        print("\nambiguous entries (they would cover more than one placement):")
        for number, text, placements in ambiguous:
            print(f"  line {number}: {', '.join(sorted({f'{p[0]}:{p[1]}' for p in placements}))}")


if __name__ == "__main__":
    sys.exit(main())
