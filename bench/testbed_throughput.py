#!/usr/bin/env python3
"""Drives many messages through the testbed with the headless runner and measures the rate,
start to end, while the testbed is killed (SIGKILL) once part-way and started again on the same
folder and ports. Prints one JSON report: the messages sent, the seconds from the first send to
the last answer, messages a second, the outage, and what the service holds afterwards: every
send the service accepted (answered with its id) must be on it exactly once.

usage: testbed_throughput.py <venlox-invoke> <venlox-testbed> [--messages N] [--senders S]
                             [--kill-after K] [--outage SECONDS] [--work DIR]

Each of the S senders is an account of its own with a group channel, sending its share of the
N messages one after another in one batch runner; the testbed takes them all. The kill comes
once K messages were answered (half of N by default; 0: no kill); right after the restart, every
message accepted before the kill is looked up on the service, before retries could hide a loss.
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "tests"))
from send_outage import signed_in_with_channel, ulid, with_testbed  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("invoke")
    parser.add_argument("testbed")
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--senders", type=int, default=4)
    parser.add_argument("--kill-after", type=int)
    parser.add_argument("--outage", type=float, default=2.0)
    parser.add_argument("--work")
    options = parser.parse_args()
    kill_after = options.messages // 2 if options.kill_after is None else options.kill_after
    report = with_testbed(options.testbed, options.work, "testbed-throughput-",
                          lambda work, testbed: run(options, work, testbed, kill_after))
    json.dump(report, sys.stdout, indent=1)
    print()
    sys.exit(0 if report["on_the_service"]["ok"] else 1)


def run(options, work, testbed, kill_after):
    senders = [signed_in_with_channel(options.invoke, testbed, work, f"sender{i}") for i in range(options.senders)]
    lock = threading.Lock()
    answered = [0]
    outage = {}
    accepted = {}  # channel -> ids the service answered
    failed = []
    progress = []

    def kill_and_restart():
        outage["killed_after"] = answered[0]
        outage["killed"] = round(time.monotonic() - began, 3)
        testbed.kill()
        with lock:  # what the service had accepted when it died
            before = {channel: list(ids) for channel, ids in accepted.items()}
        time.sleep(options.outage)
        restarted = time.monotonic()
        testbed.start(wait_seconds=600)
        outage["restart_seconds"] = round(time.monotonic() - restarted, 3)
        outage["returned"] = round(time.monotonic() - began, 3)
        # Checked at once, before the senders' retries could put anything back.
        lost = []
        for channel, ids in before.items():
            logged = {e["id"] for e in testbed.control(f"/_test/ds/envelopes?conversation_id={channel}")["envelopes"]}
            lost += [i for i in ids if i not in logged]
        outage["accepted_before_the_kill"] = sum(len(ids) for ids in before.values())
        outage["lost_by_the_kill"] = lost
        print(json.dumps({"outage": {k: v for k, v in outage.items() if k != "lost_by_the_kill"},
                          "lost": len(lost)}), file=sys.stderr, flush=True)

    killer = threading.Thread(target=kill_and_restart)

    def send_all(batch, user, channel, count, first):
        ids = accepted.setdefault(channel, [])
        for n in range(first, first + count):
            message_id = ulid()
            answer = batch.say("send_message", {"conversationId": channel, "senderId": user,
                                                "content": f"message {n} of a long run", "messageId": message_id,
                                                "attachments": []})
            with lock:
                if answer.get("ok", {}).get("id") == message_id:
                    ids.append(message_id)
                else:
                    failed.append({"id": message_id, "answer": answer})
                answered[0] += 1
                if kill_after and answered[0] == kill_after:
                    killer.start()
                if answered[0] % 5000 == 0:
                    progress.append({"answered": answered[0], "seconds": round(time.monotonic() - began, 3)})
                    print(json.dumps(progress[-1]), file=sys.stderr, flush=True)

    share = [options.messages // options.senders + (1 if i < options.messages % options.senders else 0)
             for i in range(options.senders)]
    began = time.monotonic()
    threads = [threading.Thread(target=send_all, args=(*senders[i], share[i], sum(share[:i]) + 1))
               for i in range(options.senders)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - began
    if killer.is_alive() or killer.ident is not None:
        killer.join()
    flushed = [batch.say("flush_outbox", {}) for batch, _, _ in senders]
    for batch, _, _ in senders:
        batch.close()

    once = missing = repeated = 0
    for channel, ids in accepted.items():
        logged = testbed.control(f"/_test/ds/envelopes?conversation_id={channel}")["envelopes"]
        counts = {}
        for envelope in logged:
            counts[envelope["id"]] = counts.get(envelope["id"], 0) + 1
        once += sum(1 for i in ids if counts.get(i) == 1)
        missing += sum(1 for i in ids if i not in counts)
        repeated += sum(1 for i in ids if counts.get(i, 0) > 1)
    total_accepted = sum(len(ids) for ids in accepted.values())
    return {
        "messages": options.messages,
        "senders": options.senders,
        "seconds": round(seconds, 3),
        "messages_per_second": round(options.messages / seconds, 2),
        "outage": outage,
        "failed_sends": failed[:20],
        "failed_count": len(failed),
        "flush": flushed,
        "on_the_service": {"accepted": total_accepted, "once": once, "missing": missing, "repeated": repeated,
                           "ok": missing == 0 and repeated == 0 and once == total_accepted
                                 and not outage.get("lost_by_the_kill")},
        "progress": progress,
    }


if __name__ == "__main__":
    main()
