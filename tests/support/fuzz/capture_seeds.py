#!/usr/bin/env python3
"""Captures the bytes that reach a parser while a real test runs, as seeds of its fuzz target.

    capture_seeds.py --out DIR --probe SPEC [--probe SPEC]... [--join[=u16]] [--limit N]
                     [--attach NAME] [--library PATH]... -- COMMAND [ARGUMENT]...

COMMAND runs under gdb (or, with --attach NAME, on its own while gdb attaches to every process
named NAME that appears, for programs a test starts). Functions of a shared library are probed
when the library is named with --library. Each probe is a breakpoint at the entry of a
function; when it is hit, one argument is read straight from the argument registers (the build
keeps no variable information) and written to DIR as a file named by its hash.

SPEC is FUNCTION:KIND:SLOT. FUNCTION is a regular expression over the demangled names of the
program's functions; every match gets the probe. SLOT counts the integer argument registers from
0 (rdi, rsi, rdx, rcx, r8, r9); a member function's object comes first, and before it the hidden
pointer to the result when the function returns a class by value. KIND says what is there:
  view      a std::string_view passed by value: its size in SLOT, its data in SLOT+1
  string    a std::string passed by reference or by value (a pointer in SLOT)
  string@N  a pointer in SLOT to an object with a std::string N bytes into it
  bytes     a pointer in SLOT and a byte count in SLOT+1 (bytes32: a 32-bit count)
  countptr  a pointer in SLOT and a pointer to a size_t byte count in SLOT+1
  buffer    a pointer in SLOT to an rtc::Buffer (its size first, its data 16 bytes in)
  size      as bytes, but only the count is kept, as "\\x01" + the decimal count (a payload whose
            content the parser does not read)
With --join, all that one process captures goes into a single file, each piece followed by a zero
byte (--join=u16: each piece after its 2-byte big-endian length): the seeds of the targets that
read a conversation. --limit caps the pieces per probe and process (default 400).
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import time

GDB_SCRIPT = r'''
import gdb, hashlib, os, re, subprocess

OUT = {out!r}
PROBES = {probes!r}
LIBRARIES = {libraries!r}
JOIN = {join!r}
LIMIT = {limit!r}
REGISTERS = ["rdi", "rsi", "rdx", "rcx", "r8", "r9"]
joined = []

def save(data):
    if JOIN == "u16":
        data = data[:0xFFFF]
        joined.append(len(data).to_bytes(2, "big") + data)
        return
    if JOIN:
        joined.append(data + b"\0")
        return
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)

def flush():
    if JOIN and joined:
        data = b"".join(joined)
        with open(os.path.join(OUT, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)

def argument(slot):
    return int(gdb.selected_frame().read_register(REGISTERS[slot])) & 0xFFFFFFFFFFFFFFFF

def memory(address, size):
    if size == 0:
        return b""
    return bytes(gdb.selected_inferior().read_memory(address, size))

def word(address):
    return int.from_bytes(memory(address, 8), "little")

def std_string(address):
    return memory(word(address), word(address + 8))

class Probe(gdb.Breakpoint):
    def __init__(self, location, kind, slot):
        super().__init__(location, internal=True)
        self.kind, self.slot, self.hits = kind, slot, 0

    def stop(self):
        try:
            kind = self.kind
            if kind == "view":
                data = memory(argument(self.slot + 1), argument(self.slot))
            elif kind == "string":
                data = std_string(argument(self.slot))
            elif kind.startswith("string@"):
                data = std_string(argument(self.slot) + int(kind[7:]))
            elif kind == "bytes":
                data = memory(argument(self.slot), argument(self.slot + 1))
            elif kind == "bytes32":
                data = memory(argument(self.slot), argument(self.slot + 1) & 0xFFFFFFFF)
            elif kind == "countptr":
                data = memory(argument(self.slot), word(argument(self.slot + 1)))
            elif kind == "buffer":
                base = argument(self.slot)
                data = memory(word(base + 16), word(base))
            else:
                data = b"\x01" + str(argument(self.slot + 1)).encode()
        except gdb.error:
            return False
        save(data)
        self.hits += 1
        if self.hits >= LIMIT:
            self.enabled = False
        return False

def functions(program):
    names = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True).stdout
    mangled = [line.split()[-1] for line in names.splitlines() if len(line.split()) == 3]
    demangled = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True).stdout
    return list(zip(mangled, demangled.splitlines()))

gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set print thread-events off")
gdb.execute("set print inferior-events off")
gdb.execute("set detach-on-fork on")
gdb.execute("set follow-fork-mode parent")
gdb.execute("handle all nostop noprint pass")
gdb.execute("set breakpoint pending on")
names = []
for binary in [gdb.current_progspace().filename] + LIBRARIES:
    names += functions(binary)
placed = 0
for function, kind, slot in PROBES:
    pattern = re.compile(function)
    for mangled, demangled in names:
        # Compiler clones (".cold", ".isra", ...) take their arguments their own way.
        if "." in mangled or not pattern.search(demangled):
            continue
        Probe("*'%s'" % mangled, kind, slot)
        placed += 1
if placed == 0:
    raise gdb.GdbError("capture_seeds: no function matches the probes")
gdb.events.exited.connect(lambda event: flush())
'''


def parse_probe(text):
    function, kind, slot = text.rsplit(":", 2)
    if kind not in ("view", "string", "bytes", "bytes32", "countptr", "buffer", "size") and not kind.startswith("string@"):
        raise argparse.ArgumentTypeError("unknown kind " + kind)
    return (function, kind, int(slot))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--probe", action="append", type=parse_probe, required=True)
    parser.add_argument("--join", nargs="?", const="zero", default="")
    parser.add_argument("--limit", type=int, default=400)
    parser.add_argument("--attach", metavar="NAME")
    parser.add_argument("--library", action="append", default=[], metavar="PATH",
                        help="a shared library whose functions may be probed too")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    os.makedirs(args.out, exist_ok=True)
    script = GDB_SCRIPT.format(out=os.path.abspath(args.out), probes=args.probe, join=args.join,
                               limit=args.limit, libraries=[os.path.abspath(path) for path in args.library])
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(script)
        script_path = f.name
    try:
        if not args.attach:
            run = ["gdb", "-q", "-batch", "-nx", "-iex", "set auto-load off", "-x", script_path, "-ex", "run", "--args"] + command
            return subprocess.call(run)
        # Run the command and attach to each process of the given name as it appears.
        test = subprocess.Popen(command)
        attached = {}
        while test.poll() is None:
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or pid in attached:
                    continue
                try:
                    with open("/proc/%s/comm" % pid) as f:
                        name = f.read().strip()
                except OSError:
                    continue
                if name == args.attach:
                    attached[pid] = subprocess.Popen(
                        ["gdb", "-q", "-batch", "-nx", "-iex", "set auto-load off", "-p", pid, "-x", script_path, "-ex", "continue"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.02)
        for gdb_process in attached.values():
            gdb_process.wait()
        return test.returncode
    finally:
        os.unlink(script_path)


if __name__ == "__main__":
    sys.exit(main())
