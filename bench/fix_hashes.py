#!/usr/bin/env python3
"""`fix hashes --json` over a generated project of about 25,000 files with 16
hash mismatches known to the daemon, side by side with `grep -rF` and
`git grep -F` looking for the same hash texts in the same tree.

Runs inside the end-to-end sandbox (private mount and network namespace):

    tests/e2e/sandbox /usr/bin/python3 bench/fix_hashes.py <build dir> [runs]
"""

import base64
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import SANDBOX_DIRS, Program, RunningDaemon  # noqa: E402
from test_fix_hashes import inject  # noqa: E402

FILES = 25_000
MISMATCHES = 16
# Share of each kind of file, roughly as in a nixpkgs-like tree with sources.
KINDS = [(".nix", 0.45), (".json", 0.05), (".toml", 0.02), (".c", 0.18), (".md", 0.1), (".py", 0.1), (".txt", 0.1)]


def sri(rng):
    return "sha256-" + base64.b64encode(bytes(rng.getrandbits(8) for _ in range(32))).decode()


def nix_file(rng, hashes):
    name = "".join(rng.choice("abcdefghijklmnop") for _ in range(8))
    lines = ["{ lib, stdenv, fetchurl }:", "", "stdenv.mkDerivation rec {", f'  pname = "{name}";',
             '  version = "1.2.3";', "", "  src = fetchurl {",
             f'    url = "https://example.invalid/{name}-${{version}}.tar.gz";', f'    hash = "{rng.choice(hashes)}";',
             "  };", ""]
    lines += [f'  # {rng.random():.12f} configure flag {i}' for i in range(rng.randint(20, 80))]
    lines += ["  meta = with lib; {", '    description = "A package";', "    license = licenses.mit;", "  };", "}", ""]
    return "\n".join(lines)


def other_file(rng):
    return "\n".join(f"line {i} {rng.random():.16f} some text of a source file" for i in range(rng.randint(20, 120)))


def generate(root, rng, wrong):
    noise = [sri(rng) for _ in range(200)]
    paths = []
    for i in range(FILES):
        r = rng.random()
        for ext, share in KINDS:
            if r < share:
                break
            r -= share
        directory = root / f"d{i % 50:02}" / f"s{i % 13:02}"
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / f"f{i}{ext}"
        if ext == ".nix":
            text = nix_file(rng, noise)
            if i % 997 == 0:  # a few files hold a wrong hash
                text = text.replace(text.split('hash = "')[1].split('"')[0], wrong[i % len(wrong)])
        elif ext == ".json":
            text = '{"hash": "%s", "rev": "%f"}\n' % (rng.choice(noise), rng.random())
        else:
            text = other_file(rng)
        path.write_text(text)
        paths.append(path)
    subprocess.run(["git", "-C", str(root), "init", "-q"], check=True)
    subprocess.run(["git", "-C", str(root), "add", "-A"], check=True)


def timed(args, cwd=None, env=None):
    start = time.perf_counter()
    done = subprocess.run(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1):
        raise SystemExit(f"{args[0]} failed: {done.stderr.decode()}")
    return elapsed, done.stdout


def main():
    build_dir = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    os.environ.setdefault("VZ_BIN", str(build_dir / "src/main/veltrane-zivi"))
    for d in SANDBOX_DIRS:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)
    rng = random.Random(42)
    scratch = Path(tempfile.mkdtemp())
    program = Program(scratch)
    daemon = RunningDaemon(program, "/usr/bin", "veltrane_zivi=warn")
    try:
        daemon.wait_for_sockets()
        triples = [(f"/nix/store/{i:032d}-pkg-{i}.drv", sri(rng), sri(rng)) for i in range(MISMATCHES)]
        events = inject(*triples)
        wrong = [t[1] for t in triples]
        patterns = scratch / "patterns"
        patterns.write_text("".join(f'"{h}"\n' for e in events for h in e["bad"]))
        tree = scratch / "tree"
        generate(tree, rng, wrong)
        print(f"{FILES} files, {sum(p.stat().st_size for p in tree.rglob('*') if p.is_file()) / 1e6:.1f} MB, "
              f"{MISMATCHES} mismatches, {len(patterns.read_text().splitlines())} hash texts")

        commands = {
            "veltrane-zivi fix hashes --json": [program.path, "fix", "hashes", "--json", str(tree)],
            "grep -rF -f patterns": ["grep", "-rF", "-f", str(patterns), str(tree)],
            "git grep -F -f patterns": ["git", "-C", str(tree), "grep", "-F", "-f", str(patterns)],
        }
        env = dict(program.env)
        results = {name: [] for name in commands}
        outputs = {}
        for _ in range(runs):
            for name, args in commands.items():
                elapsed, out = timed(args, env=env)
                results[name].append(elapsed)
                outputs[name] = out
        found = sum(len(f["fixes"]) for f in json.loads(outputs["veltrane-zivi fix hashes --json"])["files"])
        print(f"matches: fix hashes {found}, grep {len(outputs['grep -rF -f patterns'].splitlines())}")
        base = statistics.median(results["grep -rF -f patterns"])
        for name, samples in results.items():
            median = statistics.median(samples)
            print(f"{name:34} median {median * 1000:8.1f} ms  min {min(samples) * 1000:8.1f} ms  "
                  f"{median / base:5.2f}x grep -rF")
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
