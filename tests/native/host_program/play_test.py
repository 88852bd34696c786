#!/usr/bin/env python3
"""vorlix-host --play heard on a real sound server: starts a PulseAudio server
of its own (a null sink whose monitor is recorded), has the host speak
silence, speech, silence between four bookmarks, and checks from the
recording that the speech was heard between the bookmarks around it and
nothing while the silences played. Exits 77 (skipped) when no PulseAudio
server can be started here.

usage: play_test.py VORLIX_HOST
"""
import array
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HOST = sys.argv[1]
SKIP = 77
RATE = 22050
# Bookmarks are raised when the audio before them has been handed to the
# server; what is heard lags by the server's buffer and the recorder's. The
# windows checked leave this much out at each end.
MARGIN = 0.35
TEXT = ('<bookmark mark="1"/><silence msec="1500"/><bookmark mark="2"/>'
        "one two three four five six seven eight nine ten"
        '<bookmark mark="3"/><silence msec="1500"/><bookmark mark="4"/>')


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


class Recorder:
    """parecord from the monitor, raw, noting when each piece arrived."""

    def __init__(self, env):
        self.proc = subprocess.Popen(
            ["parecord", "-d", "test.monitor", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
             "--latency-msec=20"], stdout=subprocess.PIPE, env=env)
        self.samples = array.array("h")
        self.arrivals = []  # (time, samples received by then)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            pending += chunk
            whole = len(pending) // 2 * 2
            self.samples.frombytes(pending[:whole])
            pending = pending[whole:]
            self.arrivals.append((time.monotonic(), len(self.samples)))

    def index_at(self, t):
        """The sample that was being recorded at time t."""
        before = [n for (at, n) in self.arrivals if at <= t]
        return before[-1] if before else 0

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.thread.join(timeout=10)


def loud_fraction(samples):
    """Fraction of 50 ms blocks with sound in them."""
    block = RATE // 20
    blocks = [samples[i:i + block] for i in range(0, len(samples) - block + 1, block)]
    if not blocks:
        return 0.0
    return sum(1 for b in blocks if max(abs(s) for s in b) > 300) / len(blocks)


def main():
    for program in ("pulseaudio", "parecord"):
        if not shutil.which(program):
            skip(f"{program} is not installed (scripts/setup.sh windows installs pulseaudio and pulseaudio-utils)")
    home = tempfile.mkdtemp(prefix="vorlix-play-")
    server_pid = None
    try:
        config = os.path.join(home, "server.pa")
        with open(config, "w") as f:
            f.write("load-module module-native-protocol-unix\n"
                    "load-module module-null-sink sink_name=test\n"
                    "set-default-sink test\n")
        socket = os.path.join(home, "pulse", "native")
        # Everything the server and its clients write stays in this folder,
        # and no other server is reached.
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home, PULSE_SERVER="unix:" + socket)
        env.pop("PULSE_SINK", None)
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libpulse.tsan-suppressions")
        env["TSAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("TSAN_OPTIONS"), "suppressions=" + suppressions]))
        started = subprocess.run(["pulseaudio", "-n", "-F", config, "--exit-idle-time=-1", "--daemonize=yes"],
                                 env=env, capture_output=True, timeout=30)
        pid_file = os.path.join(home, "pulse", "pid")
        for _ in range(200):
            if os.path.exists(socket) and os.path.exists(pid_file):
                break
            time.sleep(0.05)
        else:
            skip(f"pulseaudio could not be started: {started.stderr.decode(errors='replace').strip()}")
        with open(pid_file) as f:
            server_pid = int(f.read().strip())

        recorder = Recorder(env)
        time.sleep(0.5)  # the recording runs before the speech starts
        marks = {}
        lines = []
        host = subprocess.Popen([HOST, "--play", "say", "--wait", "20000", TEXT], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, text=True)
        for line in host.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("bookmark "):
                marks[int(line.split()[1])] = time.monotonic()
        status = host.wait(timeout=60)
        stderr = host.stderr.read()
        time.sleep(0.3)
        recorder.stop()

        output = "\n".join(lines)
        failures = []
        if status != 0:
            failures.append(f"vorlix-host exited {status}: {stderr}")
        if sorted(marks) != [1, 2, 3, 4]:
            failures.append(f"bookmarks {sorted(marks)} arrived, not 1 to 4")
        if f"audio: played on " not in output or ", sink test" not in output or socket not in output:
            failures.append("no line saying it was played on this server's sink test")
        if not failures:
            def window(a, b):
                return recorder.samples[recorder.index_at(marks[a] + MARGIN):recorder.index_at(marks[b] - MARGIN)]

            speech, before, after = window(2, 3), window(1, 2), window(3, 4)
            print(f"speech {len(speech) / RATE:.2f} s, {loud_fraction(speech):.0%} of it loud; "
                  f"silences {len(before) / RATE:.2f} s and {len(after) / RATE:.2f} s, "
                  f"{loud_fraction(before):.0%} and {loud_fraction(after):.0%} loud")
            if len(speech) < RATE:
                failures.append(f"only {len(speech) / RATE:.2f} s between bookmarks 2 and 3")
            if loud_fraction(speech) < 0.5:
                failures.append("the speech between bookmarks 2 and 3 was not heard")
            if len(before) < RATE // 2 or len(after) < RATE // 2:
                failures.append("the silences were not recorded")
            if loud_fraction(before) > 0 or loud_fraction(after) > 0:
                failures.append("sound was heard while a silence played: the audio is not where the bookmarks are")
        if failures:
            print(output)
            print("FAILED:\n  " + "\n  ".join(failures))
            return 1
        print("played and heard between its bookmarks")
        return 0
    finally:
        if server_pid:
            try:
                os.kill(server_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            for _ in range(100):
                try:
                    os.kill(server_pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
