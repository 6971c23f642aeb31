#!/usr/bin/env python3
"""Sends messages one after another through the headless runner while the testbed is killed
(SIGKILL) and started again on the same folder and ports, as a server that crashes and comes
back. Prints one JSON report: every send with its start and end (seconds since the run began),
each outage with its kill and return times, what each message left on the service after a
final flush of the outbox, and the longest wait of a send past a return.

usage: send_outage.py <venlox-invoke> <venlox-testbed> [--messages N] [--outage SECONDS]...
                      [--every K] [--work DIR]

An outage starts after every K sends (the first after K), as many as --outage is given. A send
"waits past a return" by the time from the testbed's return (or from its own start, when it
began later) to its reply.
"""
import argparse
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# PINs set up at a cheap Argon2id cost, as the shell checks do (testbed_session.sh).
CHEAP_PIN_COSTS = "1024,1,1"

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def ulid():
    value = (int(time.time() * 1000) << 80) | secrets.randbits(80)
    return "".join(CROCKFORD[(value >> (5 * i)) & 31] for i in reversed(range(26)))


class Testbed:
    def __init__(self, binary, work):
        self.binary, self.work, self.process = binary, work, None
        self.state, self.ports_file = os.path.join(work, "testbed"), os.path.join(work, "ports.json")

    def start(self, wait_seconds=6):
        if os.path.exists(self.ports_file):
            os.remove(self.ports_file)
        log = open(os.path.join(self.work, "testbed.out"), "ab")
        self.process = subprocess.Popen([self.binary, "--state-dir", self.state, "--port-file", self.ports_file],
                                        stdout=log, stderr=log)
        for _ in range(int(wait_seconds / 0.02)):
            if os.path.exists(self.ports_file) and os.path.getsize(self.ports_file) > 0:
                with open(self.ports_file) as f:
                    self.ports = json.load(f)
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        with open(os.path.join(self.work, "testbed.out"), "rb") as f:
            said = f.read()[-600:].decode(errors="replace")
        raise RuntimeError(f"the testbed did not start; it said: {said}")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def control(self, path, body=None):
        url = f"http://127.0.0.1:{self.ports['http_port']}{path}"
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)


class Batch:
    """One `venlox-invoke --batch` process: a command line in, its answer line out."""

    def __init__(self, invoke, data, work):
        env = dict(os.environ, VENLOX_DATA_DIR=data, VENLOX_KEYSTORE_MACHINE_ID="0123456789abcdef0123456789abcdef",
                   VENLOX_TEST_PIN_COSTS=CHEAP_PIN_COSTS)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "VENLOX_DELIVERY_URL", "VENLOX_CRASH_AT"):
            env.pop(name, None)
        self.process = subprocess.Popen([invoke, "--batch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(work, "batch.err"), "ab"), env=env, text=True)

    def say(self, command, args):
        self.process.stdin.write(f"{command} {json.dumps(args)}\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("invoke")
    parser.add_argument("testbed")
    parser.add_argument("--messages", type=int, default=200)
    parser.add_argument("--outage", type=float, action="append", default=[])
    parser.add_argument("--every", type=int, default=50)
    parser.add_argument("--work")
    options = parser.parse_args()
    report = with_testbed(options.testbed, options.work, "send-outage-", lambda work, testbed: run(options, work, testbed))
    json.dump(report, sys.stdout, indent=1)
    print()


def with_testbed(binary, work, prefix, body):
    """Runs body(work, testbed) with a testbed started on <work> (a temporary folder, removed
    afterwards, when none is given) and stopped after it; answers what body answers."""
    kept = work is not None
    work = work or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(work, exist_ok=True)
    testbed = Testbed(binary, work)
    testbed.start()
    try:
        return body(work, testbed)
    finally:
        if testbed.process.poll() is None:
            testbed.process.terminate()
            testbed.process.wait()
        if not kept:
            shutil.rmtree(work, ignore_errors=True)


def signed_in_with_channel(invoke, testbed, work, name):
    """A new account <name>@example.test on a data directory of its own under <work>, joined to
    the testbed, its PIN set and identity published, owning a group with one text channel.
    Answers its open batch, its user id and the channel's id."""
    data = os.path.join(work, name)
    env = dict(os.environ, VENLOX_DATA_DIR=data, VENLOX_KEYSTORE_MACHINE_ID="0123456789abcdef0123456789abcdef",
                   VENLOX_TEST_PIN_COSTS=CHEAP_PIN_COSTS)
    subprocess.run([invoke, "join_server", json.dumps({"link": testbed.ports["join_link"]})], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    server_dir = os.path.join(data, "servers", f"https_127.0.0.1_{testbed.ports['https_port']}")
    os.makedirs(server_dir, exist_ok=True)
    with open(os.path.join(server_dir, "client-policy-override.json"), "w") as f:
        json.dump({"url": f"http://127.0.0.1:{testbed.ports['http_port']}/dev/client-policy.json"}, f)

    batch = Batch(invoke, data, work)
    email = f"{name}@example.test"
    batch.say("request_otp", {"email": email})
    code = testbed.control(f"/_test/mail?to={email}")[-1]["code"]
    user = batch.say("verify_otp", {"email": email, "code": code})["ok"]["id"]
    batch.say("set_pin", {"newPin": "1234"})
    batch.say("initialize_identity", {"userId": user})
    group = batch.say("create_group", {"name": "Crew", "ownerId": user, "createDefaultTextChannel": True})["ok"]["id"]
    listing = batch.say("list_user_groups_with_channels", {"userId": user})["ok"]
    channel = next(g for g in listing if g["id"] == group)["channels"][0]["id"]
    return batch, user, channel


def run(options, work, testbed):
    batch, user, channel = signed_in_with_channel(options.invoke, testbed, work, "alice")

    began = time.monotonic()
    clock = lambda: round(time.monotonic() - began, 3)
    outages, sends, threads = [], [], []

    restart_failures = []

    def outage(seconds):
        entry = {"seconds": seconds, "killed": clock()}
        outages.append(entry)
        testbed.kill()
        time.sleep(seconds)
        try:
            testbed.start()
        except RuntimeError as failure:
            restart_failures.append(str(failure))
            return
        entry["returned"] = clock()

    for i in range(options.messages):
        if restart_failures:
            break
        if options.every and i and i % options.every == 0 and len(threads) < len(options.outage):
            thread = threading.Thread(target=outage, args=(options.outage[len(threads)],))
            threads.append(thread)
            thread.start()
        message_id = ulid()
        start = clock()
        answer = batch.say("send_message", {"conversationId": channel, "senderId": user, "content": f"message {i + 1}",
                                            "messageId": message_id, "attachments": []})
        sends.append({"id": message_id, "start": start, "end": clock(),
                      "error": answer.get("error") if "error" in answer else None})
    for thread in threads:
        thread.join()
    if restart_failures:
        # Without its server the run cannot finish: end it now rather than wait on the outbox.
        batch.process.kill()
        raise SystemExit(restart_failures[0])
    flushed = batch.say("flush_outbox", {})
    batch.close()

    logged = testbed.control(f"/_test/ds/envelopes?conversation_id={channel}")["envelopes"]
    counts = {}
    for envelope in logged:
        counts[envelope["id"]] = counts.get(envelope["id"], 0) + 1
    # Every send that ended after a return and began before the next kill waited past that
    # return by the time from the return (or from its own start, when later) to its reply.
    waits = []
    for n, entry in enumerate(outages):
        next_kill = outages[n + 1]["killed"] if n + 1 < len(outages) else float("inf")
        waited = [s["end"] - max(s["start"], entry["returned"]) for s in sends
                  if s["end"] > entry["returned"] and s["start"] < next_kill]
        waits.append(round(max(waited, default=0.0), 3))
    return {
        "outages": outages,
        "longest_wait_past_a_return": max(waits, default=0.0),
        "longest_wait_past_each_return": waits,
        "failed_sends": [s for s in sends if s["error"]],
        "flush": flushed,
        "on_the_service": {"once": sum(1 for s in sends if counts.get(s["id"]) == 1),
                           "missing": [s["id"] for s in sends if s["id"] not in counts],
                           "repeated": [s["id"] for s in sends if counts.get(s["id"], 0) > 1]},
        "sends": sends,
    }


if __name__ == "__main__":
    main()
