#!/usr/bin/env python3
"""Records a PulseAudio source (by default the server's default source: the
test sink's monitor) with parec, noting when each piece arrived on
CLOCK_MONOTONIC_RAW, the clock Wine's QueryPerformanceCounter counts.

    monitor-recorder.py PREFIX RATE [SOURCE]

Writes PREFIX.raw (mono 16-bit samples, little-endian, appended as they
come), PREFIX.times (a line "NANOSECONDS SAMPLES" per piece: when it
arrived, and the samples recorded by then; its samples are in PREFIX.raw
before the line is written), PREFIX.ready (the clock when the first piece
arrived) and PREFIX.pid. Ends on SIGTERM, with parec.
"""
import os
import signal
import subprocess
import sys
import time

prefix, rate = sys.argv[1], int(sys.argv[2])
source = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None

command = ["parec", "--raw", "--format=s16le", f"--rate={rate}", "--channels=1", "--latency-msec=5"]
if source:
    command += ["-d", source]
recorder = subprocess.Popen(command, stdout=subprocess.PIPE)


def finish(*_):
    recorder.terminate()
    try:
        recorder.wait(timeout=5)
    except subprocess.TimeoutExpired:
        recorder.kill()
    os._exit(0)


signal.signal(signal.SIGTERM, finish)
signal.signal(signal.SIGINT, finish)
with open(prefix + ".pid", "w") as f:
    f.write(f"{os.getpid()}\n")

raw = os.open(prefix + ".raw", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
times = os.open(prefix + ".times", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
count = 0
odd = b""
fd = recorder.stdout.fileno()
while True:
    chunk = os.read(fd, 65536)
    at = time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW)
    if not chunk:
        break
    chunk = odd + chunk
    whole = len(chunk) // 2 * 2
    odd = chunk[whole:]
    os.write(raw, chunk[:whole])
    first = count == 0
    count += whole // 2
    os.write(times, f"{at} {count}\n".encode())
    if first:
        with open(prefix + ".ready.tmp", "w") as f:
            f.write(f"{at}\n")
        os.rename(prefix + ".ready.tmp", prefix + ".ready")
finish()
