"""A child interpreter driven over pipes: one command line in, one JSON line out."""

import json
import subprocess
import sys


class JsonChild:
    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.ask(None) == {"ok": "open"}

    def ask(self, cmd):
        """Sends `cmd` (None sends nothing) and returns the child's next answer."""
        if cmd is not None:
            self.proc.stdin.write(cmd + "\n")
            self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "child died"
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
