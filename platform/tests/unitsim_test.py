#!/usr/bin/env python3
"""Drives the unitsim program over UDP and its line commands, as the
converter's MIDI devices and a script would."""
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading

UNITSIM = sys.argv[1]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


class Sim:
    def __init__(self, *args):
        self.proc = subprocess.Popen([UNITSIM, "--plain", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_line(self, pattern, timeout=5):
        """The first line matching pattern (lines before it are skipped), or None."""
        try:
            while True:
                line = self.lines.get(timeout=timeout)
                if re.search(pattern, line):
                    return line
        except queue.Empty:
            return None

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(3)
    return s


def receive(sock, timeout=3):
    sock.settimeout(timeout)
    try:
        return sock.recv(64)
    except socket.timeout:
        return None


converter_in = udp()  # plays the converter's MIDI input
converter_out = udp()  # plays the converter's MIDI output
sim = Sim("--listen", "127.0.0.1:0", "--send", "127.0.0.1:%d" % converter_in.getsockname()[1],
          "--probe-delay", "20")
heading = sim.wait_line(r"listening on")
check(heading is not None, "heading line")
port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", heading).group(1))
target = ("127.0.0.1", port)

converter_out.sendto(bytes([0xB0, 0x5A, 0x05]), target)
check(sim.wait_line(r"in  B0 5A 05  S-16 master input 11 gain step 5 \(10\.0 dB\)") is not None,
      "B0 5A 05 is logged as master input 11, step 5")
converter_out.sendto(bytes([0xB2, 0x19, 0x2B]), target)
check(sim.wait_line(r"in  B2 19 2B  invalid:") is not None, "an RGC value not divisible by 6 is invalid")
converter_out.sendto(bytes([0xB0, 0x5A]), target)
check(sim.wait_line(r"dropped a datagram of 2 bytes") is not None, "a short datagram is dropped")

converter_out.sendto(bytes([0xEE, 0x7E, 0x7E]), target)
check(receive(converter_in) == bytes([0xEE, 0x7E, 0x7E]), "the probe is answered")
check(sim.wait_line(r"out EE 7E 7E") is not None, "the answer is logged")

sim.command("turn master 5 +12")
check(receive(converter_in) == bytes([0xB0, 0x54, 0x0C]), "front-panel gain is fed back as B0 54 0C")
sim.command("phantom slave 4")
check(receive(converter_in) == bytes([0xB1, 0x63, 0x7F]), "front-panel phantom is fed back as B1 63 7F")
sim.command("turn rgc2 3 7")
check(receive(converter_in) == bytes([0xB2, 0x1A, 0x2A]), "RGC front panel is fed back on its status")

sim.command("silent")
check(sim.wait_line(r"S-16 silent") is not None, "silent is acknowledged")
converter_out.sendto(bytes([0xEE, 0x7E, 0x7E]), target)
check(receive(converter_in, 0.5) is None, "a silent S-16 does not answer")
sim.command("wake")
check(sim.wait_line(r"S-16 awake") is not None, "wake is acknowledged")
converter_out.sendto(bytes([0xEE, 0x7E, 0x7E]), target)
check(receive(converter_in) == bytes([0xEE, 0x7E, 0x7E]), "a woken S-16 answers again")

sim.command("turn master 17 1")
check(sim.wait_line(r"unitsim: input must be 1 to 16") is not None, "a bad command is explained")
sim.command("quit")
check(sim.proc.wait(timeout=10) == 0, "quit ends the program")

# Addresses from a loopback configuration; end of input keeps it playing, a
# signal ends it.
free = udp()
listen_port = free.getsockname()[1]
free.close()
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "devices.ini")
    with open(path, "w") as f:
        f.write("[out0]\nname=S-16 Sim Out\nsend=127.0.0.1:%d\n[in0]\nname=S-16 Sim In\nlisten=127.0.0.1:%d\n"
                % (listen_port, converter_in.getsockname()[1]))
    sim = Sim("--config", path, "--rgc-base", "183")
    check(sim.wait_line(r"listening on 127\.0\.0\.1:%d, sending to 127\.0\.0\.1:%d"
                        % (listen_port, converter_in.getsockname()[1])) is not None, "addresses from the file")
    sim.proc.stdin.close()
    converter_out.sendto(bytes([0xB7, 0x18, 0x06]), ("127.0.0.1", listen_port))
    check(sim.wait_line(r"in  B7 18 06  RGC 1 input 1 gain step 1 \(12 dB\)") is not None,
          "RGC base 183 and input still taken after end of input")
    sim.proc.send_signal(signal.SIGTERM)
    check(sim.proc.wait(timeout=10) == 0, "a signal ends the program")

    with open(path, "w") as f:
        f.write("[out0]\nname=x\n")
    for args in (["--config", path], ["--listen", "127.0.0.1:0"], ["--rgc-base", "178"], ["--rgc-base", "177x"], ["--bogus"],
                 ["--config", os.path.join(folder, "missing.ini")]):
        result = subprocess.run([UNITSIM, *args], capture_output=True, text=True, timeout=10)
        check(result.returncode == 2 and "unitsim:" in result.stderr, "rejects %s" % args)

print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
