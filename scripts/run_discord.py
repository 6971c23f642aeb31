#!/usr/bin/env python3
"""The run's Discord server on the stand-in Discord relay, and what people write in it.

    run_discord.py seed <relay url> <certificate> <server file>
        puts the server (testdata/discord/run-server.json: a guild, its channels, two people and
        their first messages) on the relay; a message the relay already holds is not posted
        again, so a restart keeps one copy of each
    run_discord.py post [--as dana|erin] [--channel general] <text>
        a message written on Discord in the run's server, through the relay's post control; the
        relay of the running scripts/run.sh is found in .run/testbed (or $VENLOX_TESTBED_DIR), or
        named by $VENLOX_DISCORD_RELAY_URL

The people and channels are the server file's; a forwarded message reaches the group within
about a minute of being posted, once the server is brought in.
"""
import argparse
import datetime
import json
import os
import ssl
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_FILE = os.path.join(HERE, "..", "testdata", "discord", "run-server.json")


def relay_call(relay, cert, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(relay + path, data=data, headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(request, context=ssl.create_default_context(cafile=cert), timeout=20) as answer:
            return json.load(answer)
    except urllib.error.HTTPError as refused:
        raise SystemExit(f"run_discord: the relay refused {path}: {refused.code} {refused.read().decode(errors='replace')}")
    except (urllib.error.URLError, OSError) as failed:
        raise SystemExit(f"run_discord: the relay at {relay} did not answer {path}: {failed}")


def discord_time(moment):
    return moment.astimezone(datetime.timezone.utc).isoformat(timespec="milliseconds")


def discord_message(server, message_id, author_name, content, moment):
    author = next((p for p in server["people"] if p["username"] == author_name), None)
    if author is None:
        raise SystemExit(f"run_discord: no one called {author_name} is on the server")
    return {"id": message_id, "author": author, "content": content, "timestamp": discord_time(moment)}


def channel_named(server, name):
    for channel in server["channels"]:
        if channel.get("type") == 0 and channel["name"] == name:
            return channel["id"]
    raise SystemExit(f"run_discord: the server has no text channel #{name}")


def seed(relay, cert, server_file):
    with open(server_file, encoding="utf-8") as f:
        server = json.load(f)
    guild_id = server["guild"]["id"]
    relay_call(relay, cert, "/_test/discord/seed", {"guilds": [{"guild": server["guild"], "channels": server["channels"]}]})
    world = relay_call(relay, cert, "/_test/discord/world")
    held = {m["message"]["id"] for m in world.get("messages", []) if m.get("guild_id") == guild_id}
    now = datetime.datetime.now(datetime.timezone.utc)
    for first in server["messages"]:
        if first["id"] in held:
            continue
        moment = now - datetime.timedelta(minutes=first["minutes_ago"])
        message = discord_message(server, first["id"], first["author"], first["content"], moment)
        relay_call(relay, cert, "/_test/discord/post", {"guild_id": guild_id, "channel_id": first["channel_id"], "message": message})


def running_relay():
    state_dir = os.environ.get("VENLOX_TESTBED_DIR") or os.path.join(HERE, "..", ".run", "testbed")
    # A shell of the run (or a check) that names the relay; else the run's own port file.
    if os.environ.get("VENLOX_DISCORD_RELAY_URL"):
        return os.environ["VENLOX_DISCORD_RELAY_URL"], os.path.join(state_dir, "cert.pem")
    try:
        with open(os.path.join(state_dir, "discord-ports.json"), encoding="utf-8") as f:
            url = json.load(f)["url"]
    except (OSError, ValueError, KeyError):
        raise SystemExit(f"run_discord: no Discord relay is running on {state_dir} (start scripts/run.sh first)")
    return url, os.path.join(state_dir, "cert.pem")


def post(author, channel, text):
    with open(SERVER_FILE, encoding="utf-8") as f:
        server = json.load(f)
    relay, cert = running_relay()
    message_id = str(time.time_ns())
    message = discord_message(server, message_id, author, text, datetime.datetime.now(datetime.timezone.utc))
    answer = relay_call(relay, cert, "/_test/discord/post",
                        {"guild_id": server["guild"]["id"], "channel_id": channel_named(server, channel), "message": message})
    print(f"posted as {author} in #{channel} (relay seq {answer['seq']})")


def main():
    parser = argparse.ArgumentParser(description="The run's Discord server on the stand-in relay.")
    commands = parser.add_subparsers(dest="command", required=True)
    seeding = commands.add_parser("seed")
    seeding.add_argument("relay")
    seeding.add_argument("cert")
    seeding.add_argument("server_file")
    posting = commands.add_parser("post")
    posting.add_argument("--as", dest="author", default="dana")
    posting.add_argument("--channel", default="general")
    posting.add_argument("text")
    args = parser.parse_args()
    if args.command == "seed":
        seed(args.relay, args.cert, args.server_file)
    else:
        post(args.author, args.channel, args.text)


if __name__ == "__main__":
    sys.exit(main())
