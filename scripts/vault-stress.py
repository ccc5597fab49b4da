#!/usr/bin/env python3
"""Two processes on one data folder: a figure for the vault's promise, not a test.

    python3 scripts/vault-stress.py BUILD_DIR [ROUNDS [SEED]]

Two workers start kl-invoke from BUILD_DIR over and over on the same home folder, each run
with a few random commands (quarantine with a random link type, restore, clean-up,
listing); a quarter of the runs are killed at a random moment. The vault is on /dev/shm,
another volume, so every quarantine and restore copies. Afterwards every library file
must be at its place or listed in the vault, each with its SHA-256 as it was; then
everything listed is restored and every file must be back with its bytes. Prints the
figures and exits 1 when anything was lost.
"""
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FILES = 60
KEPT = 6
LINKS = ["None", "Hardlink", "Symlink", "Auto", None]


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def temporary(name):
    """A temporary file of this version or of earlier ones."""
    return name.startswith(".kestralune-tmp-") or (name.startswith(".") and ".tmp-" in name)


def sha_or_none(path):
    try:
        return sha(path) if os.path.isfile(path) else None
    except OSError:
        return None


class World:
    def __init__(self, build, seed):
        self.invoke = os.path.join(build, "kl-invoke")
        self.top = tempfile.mkdtemp(prefix="kl-stress-")
        self.vault = tempfile.mkdtemp(prefix="kl-stress-vault-", dir="/dev/shm")
        home = os.path.join(self.top, "home")
        os.makedirs(os.path.join(home, "Desktop"))
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_DESKTOP_DIR=os.path.join(home, "Desktop"), SDL_AUDIODRIVER="dummy", DISPLAY="",
                        WAYLAND_DISPLAY="", DBUS_SESSION_BUS_ADDRESS="disabled:")
        rng = random.Random(seed)
        self.files, self.kept, self.sums = [], [], {}
        for i in range(FILES + KEPT):
            folder = "Keep" if i >= FILES else "Album %d" % (i // 10)
            path = os.path.join(self.top, "lib", folder, "track %d.flac" % i)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(rng.randbytes(rng.randrange(256 << 10, 4 << 20)))
            (self.kept if i >= FILES else self.files).append(path)
            self.sums[path] = sha(path)
        self.lock = threading.Lock()
        self.outcomes = {}
        self.errors = {}

    def count(self, table, key):
        with self.lock:
            table[key] = table.get(key, 0) + 1

    def run(self, lines, kill_after=None):
        p = subprocess.Popen([self.invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=self.env)
        if kill_after is not None:
            timer = threading.Timer(kill_after, lambda: p.poll() is None and p.send_signal(signal.SIGKILL))
            timer.start()
        out, err = p.communicate("".join(json.dumps(l) + "\n" for l in lines).encode())
        if kill_after is not None:
            timer.cancel()
        answers = []
        for line in out.decode(errors="replace").splitlines():
            if line.startswith("{"):
                j = json.loads(line)
                if "cmd" in j:
                    answers.append(j)
        return p.returncode, answers, err.decode(errors="replace")

    def random_command(self, rng):
        r = rng.random()
        f = rng.choice(self.files)
        if r < 0.45:
            args = {"filePath": f, "quarantineDir": self.vault, "sourceDir": ""}
            link = rng.choice(LINKS)
            if link is not None:
                args["linkType"] = link
                args["originalRetainedPath"] = rng.choice(self.kept)
            return {"cmd": "quarantine_file", "args": args}
        if r < 0.85:
            return {"cmd": "restore_quarantined_file", "args": {"originalPath": f}}
        if r < 0.95:
            return {"cmd": "clear_quarantine_database_records", "args": {}}
        return {"cmd": "get_quarantined_files", "args": {}}

    def worker(self, rounds, seed):
        rng = random.Random(seed)
        for _ in range(rounds):
            lines = [self.random_command(rng) for _ in range(rng.randrange(1, 7))]
            kill = rng.uniform(0, 0.4) if rng.random() < 0.25 else None
            status, answers, err = self.run(lines, kill)
            if "already running" in err:
                self.count(self.outcomes, "refused (another process owns the data folder)")
                if answers:
                    self.count(self.outcomes, "refused yet answered (a fault)")
            elif status == -signal.SIGKILL:
                self.count(self.outcomes, "killed")
            elif status == 0:
                self.count(self.outcomes, "ran to the end")
            else:
                self.count(self.outcomes, "ended with status %d" % status)
            for a in answers:
                key = a["cmd"] + ": " + ("ok" if "ok" in a else a.get("err", "?").replace(self.top, "…")[:100])
                self.count(self.errors, key)

    def listing(self):
        status, answers, err = self.run([{"cmd": "get_quarantined_files", "args": {}}])
        if status != 0 or not answers or "ok" not in answers[0]:
            sys.exit("the listing failed: %s %s" % (answers, err))
        return answers[0]["ok"]

    def check(self, stage):
        records = {r["originalPath"]: r["quarantinedPath"] for r in self.listing()}
        lost, where = [], {"library": 0, "vault": 0}
        for f in self.files:
            if sha_or_none(f) == self.sums[f]:
                where["library"] += 1
            elif f in records and sha_or_none(records[f]) == self.sums[f]:
                where["vault"] += 1
            else:
                lost.append(f)
        listed = set(records.values())
        unlisted = [os.path.join(d, n) for d, _, names in os.walk(self.vault) for n in names
                    if os.path.join(d, n) not in listed and not temporary(n)]
        changed_kept = [k for k in self.kept if sha_or_none(k) != self.sums[k]]
        leftovers = [os.path.join(d, n) for top in (self.vault, os.path.join(self.top, "lib"))
                     for d, _, names in os.walk(top) for n in names if temporary(n)]
        print("%s: %d in the library, %d in the vault, %d lost, %d unlisted vault files, %d kept files changed, "
              "%d temporary files left" % (stage, where["library"], where["vault"], len(lost), len(unlisted),
                                           len(changed_kept), len(leftovers)))
        for f in lost[:10]:
            print("  lost:", f.replace(self.top, "…"))
        for f in unlisted[:10]:
            print("  unlisted:", f.replace(self.vault, "<vault>"))
        return len(lost) + len(unlisted) + len(changed_kept)

    def restore_all(self):
        # Records of moves killed before the file left (the file is still in the library,
        # nothing in the vault) go first; every record left must then restore.
        before = len(self.listing())
        self.run([{"cmd": "clear_quarantine_database_records", "args": {}}])
        records = self.listing()
        print("clean-up forgot %d records of moves that never happened" % (before - len(records)))
        lines = [{"cmd": "restore_quarantined_file", "args": {"originalPath": r["originalPath"]}} for r in records]
        status, answers, err = self.run(lines)
        failed = [a for a in answers if "err" in a]
        for a in failed[:10]:
            print("  restore failed:", a["err"].replace(self.top, "…"))
        return len(failed)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    w = World(sys.argv[1], seed)
    try:
        t0 = time.monotonic()
        workers = [threading.Thread(target=w.worker, args=(rounds // 2 + (i < rounds % 2), seed * 10 + i))
                   for i in range(2)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        print("%d rounds by two workers in %.1f s (%s)" % (rounds, time.monotonic() - t0, w.invoke))
        for k, v in sorted(w.outcomes.items()):
            print("  %-52s %d" % (k, v))
        print("answers:")
        for k, v in sorted(w.errors.items(), key=lambda kv: -kv[1]):
            print("  %5d  %s" % (v, k))
        bad = w.check("after the rounds")
        bad += w.restore_all()
        bad += w.check("after restoring everything")
        back = sum(sha_or_none(f) == w.sums[f] for f in w.files)
        print("%d of %d files back at their places with their SHA-256" % (back, len(w.files)))
        bad += len(w.files) - back
        print("NOTHING LOST" if bad == 0 else "FAULTS: %d" % bad)
        return 0 if bad == 0 else 1
    finally:
        shutil.rmtree(w.top, ignore_errors=True)
        shutil.rmtree(w.vault, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
