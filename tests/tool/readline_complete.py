#!/usr/bin/env python3
"""Completes command lines in a real interactive bash, as a user would.

Usage: readline_complete.py COMPLETION_SCRIPT [BASH_COMPLETION_PACKAGE_SCRIPT]

Starts `bash -i` on a pseudo-terminal, sources the package's main script
when given, then the completion script. For each line read from standard
input it types the line, presses TAB once, and prints one line:

    LINE AFTER TAB <TAB> WHAT WAS OFFERED (sorted, space-separated; - for nothing)

so bash itself splits the line into COMP_WORDS (at COMP_WORDBREAKS) and
readline itself inserts what the completion offered. The commands named on
the lines are found on PATH. Every wait is bounded.
"""
import os
import pty
import select
import sys
import tempfile
import time

WAIT_S = 10


def main():
    script = sys.argv[1]
    package = sys.argv[2] if len(sys.argv) > 2 else None
    lines = [line.rstrip("\n") for line in sys.stdin]
    with tempfile.TemporaryDirectory() as scratch:
        env = {
            "PATH": os.environ["PATH"],
            "HOME": scratch,
            "TERM": "dumb",
            "INPUTRC": "/dev/null",
            "PS1": "$ ",
            "LC_ALL": "C",
        }
        pid, terminal = pty.fork()
        if pid == 0:
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        try:
            session = Session(terminal, scratch)
            session.set_up(script, package)
            for line in lines:
                typed, offered = session.complete(line)
                print("%s\t%s" % (typed, " ".join(sorted(offered)) or "-"))
            session.type("exit\n")
        finally:
            stop(pid)


class Session:
    def __init__(self, terminal, scratch):
        self.terminal = terminal
        self.line_file = os.path.join(scratch, "line")
        self.offered_file = os.path.join(scratch, "offered")
        self.ready_file = os.path.join(scratch, "ready")

    def type(self, text):
        os.write(self.terminal, text.encode())

    def set_up(self, script, package):
        if package:
            self.type(". '%s'\n" % package)
        # The probe runs the completion, then writes down what it offered;
        # Ctrl-T writes down the line as readline holds it.
        self.type(
            ". '%s'\n"
            "_talon_probe() { _talon \"$@\"; printf '%%s\\n' \"${COMPREPLY[@]}\" >'%s'; }\n"
            "complete -F _talon_probe talon\n"
            "bind -x '\"\\C-t\": printf \"%%s\\n\" \"$READLINE_LINE\" >%s'\n"
            ": >'%s'\n" % (script, self.offered_file, self.line_file, self.ready_file)
        )
        self.wait_for(self.ready_file)

    def complete(self, line):
        for path in (self.line_file, self.offered_file):
            if os.path.exists(path):
                os.unlink(path)
        # TAB, then Ctrl-T, then Ctrl-U to clear the line for the next one.
        self.type(line + "\t\x14")
        self.wait_for(self.line_file, written=True)
        self.type("\x15")
        with open(self.line_file) as f:
            typed = f.read().rstrip("\n")
        offered = []
        if os.path.exists(self.offered_file):
            with open(self.offered_file) as f:
                offered = [word for word in f.read().split("\n") if word]
        return typed, offered

    # Waits until the file exists (and, with `written`, holds something).
    def wait_for(self, path, written=False):
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(path) or (written and os.path.getsize(path) == 0):
            if time.monotonic() > deadline:
                sys.exit("bash gave no answer within %d s (waiting for %s)" % (WAIT_S, path))
            self.drain(0.02)
        self.drain(0)

    def drain(self, timeout):
        # What bash echoes is read and dropped, so that it never blocks on a
        # full terminal.
        ready, _, _ = select.select([self.terminal], [], [], timeout)
        if ready:
            try:
                os.read(self.terminal, 65536)
            except OSError:
                pass


def stop(pid):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
