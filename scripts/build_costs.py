#!/usr/bin/env python3
"""What a build tree's last build cost, read from its .ninja_log files.

usage: build_costs.py <build dir> [--top N] [--peak-memory]

Prints the compile core-seconds in all and per target, the N longest steps (compiles, links
and generating steps alike), and, with --peak-memory, the peak resident memory of the longest
compile, measured by compiling it once more alone. The sanitized build (<build>/sanitized) is
a ninja build of its own; its steps are counted under "sanitized/<target>". Step times are
wall-clock seconds of each step, so on a machine whose other cores are busy they grow with
the load; the sums compare two builds made under the same conditions.
"""
import argparse
import collections
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile

# The sanitized build's sub-build step in the outer build spans its whole build, whose steps
# are counted from its own log.
UMBRELLA = re.compile(r"(^|/)venlox_sanitized-prefix/|(^|/)sanitized/")


def read_log(path):
    """The steps of a .ninja_log: one (seconds, outputs) per edge of its latest build of each output."""
    latest = {}
    with open(path) as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            start, end, _, output, command_hash = fields
            # A later entry for an output is a later build of it.
            latest[output] = (int(start), int(end), command_hash)
    edges = collections.defaultdict(list)
    for output, edge in latest.items():
        edges[edge].append(output)
    return [((end - start) / 1000.0, sorted(outputs)) for (start, end, _), outputs in edges.items()]


def target_of(output):
    match = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    return match.group(1) if match else None


def is_compile(output):
    return output.endswith((".o", ".gch"))


def collect(build):
    """Every step of the build and of its sanitized sub-build, outputs relative to <build>."""
    steps = []
    for seconds, outputs in read_log(os.path.join(build, ".ninja_log")):
        relative = [os.path.relpath(o, build) if os.path.isabs(o) else o for o in outputs]
        if all(UMBRELLA.search(o) for o in relative):
            continue
        steps.append((seconds, relative, ""))
    sanitized_log = os.path.join(build, "sanitized", ".ninja_log")
    if os.path.exists(sanitized_log):
        for seconds, outputs in read_log(sanitized_log):
            steps.append((seconds, ["sanitized/" + o for o in outputs], "sanitized/"))
    return steps


def summarise(steps, top):
    compiles = [(s, o[0], prefix) for s, o, prefix in steps if is_compile(o[0])]
    others = [(s, o[0]) for s, o, _ in steps if not is_compile(o[0])]
    total = sum(s for s, _, _ in compiles)
    lines = [f"compile core-seconds: {total:.0f} in {len(compiles)} compiles; "
             f"links and other steps: {sum(s for s, _ in others):.0f} in {len(others)}"]
    per_target = collections.Counter()
    count = collections.Counter()
    for seconds, output, prefix in compiles:
        target = prefix + (target_of(output) or output)
        per_target[target] += seconds
        count[target] += 1
    lines.append("")
    lines.append("compile core-seconds per target:")
    for target, seconds in per_target.most_common():
        lines.append(f"  {seconds:7.0f}  {count[target]:4d}  {target}")
    lines.append("")
    lines.append(f"longest {top} steps (s):")
    for seconds, outputs, _ in sorted(steps, key=lambda s: -s[0])[:top]:
        lines.append(f"  {seconds:7.1f}  {outputs[0]}")
    return lines, compiles


def peak_memory_of_compile(build, output):
    """Compiles <output> once more, into a scratch folder, and returns its peak resident KiB."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    # The entries name absolute folders; the build folder may have been given relative.
    wanted = os.path.abspath(os.path.join(build, output))
    for entry in commands:
        args = shlex.split(entry["command"])
        # Older CMake writes no "output" key: the object is the argument of -o.
        written = entry.get("output") or (args[args.index("-o") + 1] if "-o" in args else "")
        if os.path.abspath(os.path.join(entry["directory"], written)) == wanted:
            break
    else:
        return None, f"{output} is not in compile_commands.json"
    # The launcher (env VAR=... ccache) is not the compiler.
    while args and ("=" in args[0] or os.path.basename(args[0]) in ("env", "ccache")):
        args.pop(0)
    with tempfile.TemporaryDirectory() as scratch:
        for flag, name in (("-o", "probe.o"), ("-MF", "probe.d")):
            if flag in args:
                args[args.index(flag) + 1] = os.path.join(scratch, name)
        run = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode != 0:
        return None, f"compiling {output} again failed: {run.stderr[-300:]}"
    # The children's peak is that of the largest waited-for descendant: the compiler proper,
    # the only process this script starts.
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--peak-memory", action="store_true")
    options = parser.parse_args()
    if not os.path.exists(os.path.join(options.build, ".ninja_log")):
        print(f"build_costs: {options.build} has no .ninja_log", file=sys.stderr)
        return 2
    lines, compiles = summarise(collect(options.build), options.top)
    print("\n".join(lines))
    main_compiles = [c for c in compiles if not c[2]]
    if options.peak_memory and main_compiles:
        longest = max(main_compiles)[1]
        peak, problem = peak_memory_of_compile(options.build, longest)
        print()
        print(f"peak resident memory of the longest compile ({longest}): {peak / 1024:.0f} MiB"
              if peak else f"peak resident memory: not measured ({problem})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
