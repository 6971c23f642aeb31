#!/usr/bin/env python3
"""Runs a few of the suite's checks that start desktop sessions, and the interface's unit tests,
and compares the processes before and after: nothing a run started may be left once it has
ended. Some runs go to their end; others are stopped midway by SIGINT to the process group of
their ctest, as Ctrl+C in a terminal stops a foreground run: ctest ends at once, and each process
of the check that stays in that group gets the signal too.

Every process of a run carries a mark in its environment (a bus hands its environment to the
services it starts, so those carry it too); the processes left are the marked ones that were
not there before the run. Each check runs under a ctest of its own, on a test file that holds
its command, folder and environment as `ctest --show-only=json-v1` gives them: the ctest of
the run this check is part of keeps its state in the build folder.

Usage: leftover_processes_check.py <build folder> <whole check>... -- <interrupted check>...
An interrupted check is stopped once a process whose command line holds its <sign> runs:
<name>=<sign>.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import uuid


def marked_processes(mark):
    """The processes whose environment holds the mark: pid -> command line."""
    found = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/environ', 'rb') as f:
                if mark.encode() not in f.read().split(b'\0'):
                    continue
            with open(f'/proc/{entry}/cmdline', 'rb') as f:
                found[int(entry)] = f.read().replace(b'\0', b' ').decode(errors='replace').strip()
        except OSError:
            continue  # gone meanwhile, or not ours to read
    return found


def process_ids():
    return {int(p) for p in os.listdir('/proc') if p.isdigit()}


def test_commands(build):
    listing = json.loads(subprocess.run(['ctest', '--test-dir', build, '--show-only=json-v1'],
                                        capture_output=True, text=True, check=True).stdout)
    tests = {}
    for test in listing['tests']:
        properties = {p['name']: p['value'] for p in test.get('properties', [])}
        tests[test['name']] = (test['command'], properties.get('WORKING_DIRECTORY', build),
                               properties.get('ENVIRONMENT', []))
    return tests


def until(condition, seconds):
    end = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(0.2)


def bracket(text):
    return '[==[' + text + ']==]'


def test_file(folder, name, command, directory, environment):
    """A ctest file in `folder` holding the one check."""
    with open(os.path.join(folder, 'CTestTestfile.cmake'), 'w') as f:
        f.write(f'add_test({bracket(name)} ' + ' '.join(bracket(a) for a in command) + ')\n')
        properties = f'WORKING_DIRECTORY {bracket(directory)}'
        if environment:
            properties += ' ENVIRONMENT ' + bracket(';'.join(environment))
        f.write(f'set_tests_properties({bracket(name)} PROPERTIES {properties})\n')


def wait_for(run, name):
    try:
        return run.wait(timeout=900)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        print(f'{name}: did not end')
        return None


def run_check(tests, name, sign, log):
    """Runs the check under ctest (stopped by SIGINT once `sign` shows when given); the
    processes it left."""
    command, folder, environment = tests[name]
    mark = 'VENLOX_LEFTOVER_MARK=' + uuid.uuid4().hex
    env = dict(os.environ)
    env.update([mark.split('=', 1)])
    before = process_ids()
    with tempfile.TemporaryDirectory() as ctest_dir:
        test_file(ctest_dir, name, command, folder, environment)
        # A session of its own, whose process group stands for a terminal's foreground job: the
        # interrupt reaches ctest and every process of the check that stays in its group, as
        # Ctrl+C does. The default action is put back first: a run started in the background
        # by a shell without job control inherits SIGINT ignored, and would then go on whole.
        run = subprocess.Popen(['ctest', '--test-dir', ctest_dir, '--output-on-failure'], env=env, stdout=log,
                               stderr=subprocess.STDOUT, start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        if sign is not None:
            signed = until(lambda: run.poll() is not None or any(sign in c for c in marked_processes(mark).values()), 300)
            if run.poll() is not None or not signed:
                print(f'{name}: {sign!r} never ran before the check ended (status {run.poll()})')
                return None
            os.killpg(run.pid, signal.SIGINT)
        status = wait_for(run, name)
    if status is None:
        return None
    if sign is not None and status == 0:
        print(f'{name}: went on to its end after the interrupt (status 0): the run was not stopped midway')
        return None
    # What ends when its ctest or its session goes is given a moment to notice.
    until(lambda: not (set(marked_processes(mark)) - before), 30)
    left = {pid: c for pid, c in marked_processes(mark).items() if pid not in before}
    how = 'stopped by SIGINT' if sign is not None else 'run whole'
    print(f'{name} ({how}, status {status}): {len(left)} process(es) left')
    for pid, line in sorted(left.items()):
        print(f'  {pid} {line[:160]}')
        try:
            os.kill(pid, signal.SIGKILL)  # ours: started by this check's run
        except OSError:
            pass
    return left


def main():
    build, arguments = sys.argv[1], sys.argv[2:]
    split = arguments.index('--') if '--' in arguments else len(arguments)
    whole = arguments[:split]
    interrupted = [a.split('=', 1) for a in arguments[split + 1:]]
    tests = test_commands(build)
    missing = [n for n in whole + [n for n, _ in interrupted] if n not in tests]
    if missing:
        print('not in this build: ' + ', '.join(missing))
        return 77
    failures = 0
    with open(os.path.join(build, 'leftover_processes_check.log'), 'w') as log:
        for name, sign in [(n, None) for n in whole] + interrupted:
            log.write(f'=== {name}\n')
            log.flush()
            left = run_check(tests, name, sign, log)
            if left is None or left:
                failures += 1
    print(f'{failures} failure(s)')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
