#!/usr/bin/env python3
"""Holds the tree to its floors: a file may include only what stands below it.

  check_layers.py <source root>

Each rule names the files it governs and the include paths they may not reach; a finding is
printed as "<file>:<line>: <include> (<why>)" and the check exits with status 1. The rules:

- The engine's group code (venlox-engine/src/mls/, include/venlox/engine/mls/) is the floor
  the features stand on: it includes nothing of the features, nor the engine-level catch-up,
  ingest and before-merge headers, nor any other part of the engine above it. Features act on
  a group's changes through the hooks they register (venlox/engine/group_change_hooks.hpp).
- venlox-text, the text library, stands below every other layer: it includes nothing else of
  the tree.
- pcmlink, the audio library, knows nothing of the messenger.
- The testbed's stand-ins share only the contracts with the product they stand in for: the
  wire values, the crypto, TLS and QUIC set-up, the delivery service's wire records, the MLS wire
  formats and the media library's WebRTC glue; its own tests may drive the stand-ins as the
  product's client.
- The stand-in bot host (testbed/bothost) is a client of the service, as a bot host is: it
  may run the engine and the layers below it, never the desktop program or the interface.
- brindle, the transparency-log verifier, stands on the crypto, the JSON layer and the TLS
  set-up only: nothing of the core or above; its own tests may run the testbed against it.
- The interface (ui/) includes nothing of the desktop program: the command list both follow
  is a contract below both.
- The importers' library (venlox-import) stands on the wire layer and the core's base library
  only: nothing of the core's higher layers, the engine or anything above; and the wire layer
  and the core include nothing of it.
- The App-manifest library stands on venlox-api, venlox-crypto and venlox-text alone: it is
  below the core, so it includes nothing of the core, the engine or any layer above it.
- venlox-quic, the QUIC connections, stands on venlox-crypto alone: the core's endpoints
  and the testbed's listener are built on it, so it includes nothing of either.
- Each outside library that reaches the network or the disk has one place in the product:
  libcurl only in the core's HTTP client (and brindle's own bounded fetch, as the verifier
  links nothing of the core), SQLite only in the core's database layer, ngtcp2 and nghttp3
  only in venlox-quic, which holds every QUIC connection of the product (the core's endpoints
  route datagrams to it). Everyone else asks those places for what they need. Tests, the
  benchmarks and their shared support (testsupport/) may reach the libraries themselves: they
  watch what the product does with them (commit hooks, statement traces, a function made to
  fail, a raw QUIC peer), which no product interface should offer. The testbed's stand-ins
  are a world of their own, with their own database and QUIC listener, and are not held to it.
- Inside the engine, the feature folders (venlox-engine/src/features/<name>/ with their headers
  under include/venlox/engine/<name>/) stand on one another one way only: no two include each
  other, and messages/, the message model the others build on, includes no other feature. The
  ties that still run both ways are listed below (ENGINE_TWO_WAY_TIES, and MESSAGES_REACHES for
  what messages/ would still reach): a new one fails the check, and a listed one that is gone
  is reported so its line can go. Each feature folder also stands on a floor
  (ENGINE_FEATURE_FLOORS, bottom up): a feature that includes one on a higher floor fails, and
  so does a folder on no floor.
- The `message` table has one owner: every statement on it (an INSERT INTO, UPDATE or DELETE
  FROM it, a FROM or JOIN naming it) is in the engine's message store
  (venlox-engine/src/stores/message_store/); the rest of the product calls the store. The
  core's database layer below the engine creates the table with every other one, with the
  triggers that keep the search index and the unread counters, and is listed with its reason
  (MESSAGE_SQL_SCHEMA). The files that still hold such statements are listed too
  (MESSAGE_SQL_STILL_OUTSIDE): a new one fails the check, and a listed one that holds none
  any more is reported so its line can go.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".inc")

# The messenger's libraries, by the include prefix their headers sit under.
MESSENGER_LIBRARIES = (
    "venlox/api/", "venlox/core/", "venlox/engine/", "venlox/tls/", "venlox/livekit/", "venlox/capture/",
    "venlox/commands/", "venlox/desktop/", "venlox/host/", "venlox/window/", "venlox/testbed/", "venlox/relay/",
    "venlox/ui/", "venlox/crypto/", "venlox/quic/", "grovekit/", "venlox/import/",
    "venlox/app_manifest/",
    "brindle/",
)

# What the testbed may include of the product: the contracts both sides speak.
TESTBED_CONTRACTS = (
    "venlox/api/", "venlox/crypto/", "venlox/tls/", "venlox/quic/", "venlox/core/ds/",
    "venlox/livekit/webrtc_glue.hpp", "venlox/livekit/webrtc_deleters.hpp", "venlox/livekit/post_gate.hpp",
    "venlox/livekit/media.hpp",
    # The MLS wire formats the service reads, as a real one would, to check what it is sent.
    "grovekit/codec.hpp", "grovekit/framing.hpp", "grovekit/tree_node.hpp", "grovekit/key_package.hpp",
)
TESTBED_OWN = ("venlox/testbed/", "venlox/sfu/", "venlox/store/", "venlox/portal/")


def mls_forbids(include):
    if include.startswith("venlox/engine/") and not include.startswith("venlox/engine/mls/"):
        return "the group code includes nothing of the engine above it; register a group-change hook instead"
    # The engine's private headers: only those at the root of its source tree are its base.
    if include.startswith(("engine/", "features/", "stores/")):
        return "the group code includes no private header of the engine above it"
    return None


def text_forbids(include):
    if include.startswith(MESSENGER_LIBRARIES + ("pcmlink/",)):
        return "the text library stands below every other layer"
    return None


def pcmlink_forbids(include):
    if include.startswith(MESSENGER_LIBRARIES):
        return "the audio library includes nothing of the messenger"
    return None


def testbed_forbids(include):
    if include.startswith(TESTBED_OWN) or include.startswith(TESTBED_CONTRACTS):
        return None
    if include.startswith(MESSENGER_LIBRARIES):
        return "a stand-in shares only the contracts with the product it stands in for"
    return None


def bothost_forbids(include):
    if include.startswith(("venlox/commands/", "venlox/desktop/", "venlox/host/", "venlox/window/", "venlox/ui/")):
        return "a bot host runs the engine, not the desktop program"
    return None


def ui_forbids(include):
    if include.startswith(("venlox/commands/", "venlox/desktop/", "venlox/host/", "venlox/window/", "desktop/")):
        return "the interface includes nothing of the desktop program"
    return None


# What the importers' library may include of the messenger: the wire layer, the text and crypto
# libraries, the core's base headers (those at the root of its include folder) and its own.
IMPORT_FLOOR = ("venlox/api/", "venlox/text/", "venlox/crypto/", "venlox/import/")
CORE_HIGHER_LAYERS = ("db/", "keystore/", "net/", "server/", "ds/", "objects/", "media_server/")


def import_forbids(include):
    if include.startswith(IMPORT_FLOOR):
        return None
    if include.startswith("venlox/core/"):
        if include[len("venlox/core/"):].startswith(CORE_HIGHER_LAYERS):
            return "the importers use only the core's base library"
        return None
    if include.startswith(MESSENGER_LIBRARIES + ("pcmlink/",)):
        return "the importers stand below the engine, on the wire layer and the core's base library"
    return None


def below_import_forbids(include):
    if include.startswith("venlox/import/"):
        return "the importers' library stands above the wire layer and the core"
# What the App-manifest library may include of the messenger.
APP_MANIFEST_FLOOR = ("venlox/app_manifest/", "venlox/api/", "venlox/crypto/", "venlox/text/")


def app_manifest_forbids(include):
    if include.startswith(APP_MANIFEST_FLOOR):
        return None
    if include.startswith(MESSENGER_LIBRARIES + ("pcmlink/",)):
        return "the App-manifest library stands below the core: only venlox-api, venlox-crypto and venlox-text"
    return None


QUIC_FLOOR = ("venlox/quic/", "venlox/crypto/")


def quic_forbids(include):
    if include.startswith(MESSENGER_LIBRARIES + ("pcmlink/",)) and not include.startswith(QUIC_FLOOR):
        return "the QUIC connections stand on venlox-crypto alone, below the core"
    return None


BRINDLE_FLOORS = ("venlox/crypto/", "venlox/api/", "venlox/tls/", "venlox/text/", "brindle/")


def brindle_forbids(include):
    if include.startswith(MESSENGER_LIBRARIES) and not include.startswith(BRINDLE_FLOORS):
        return "the log verifier stands on the crypto, the JSON layer and the TLS set-up only"
    return None


def in_folder(path, *folders):
    return any(path == f or path.startswith(f + "/") for f in folders)


def is_test_path(path):
    parts = path.split("/")
    return "tests" in parts or path.endswith("_test.cpp")


# (the library's include prefix, the only files or folders of the product that include it, why)
ONE_PLACE = (
    ("curl/", ("venlox-core/src/net/http_client.cpp", "venlox-core/src/net/url_reading.cpp",
               # The verifier links nothing of the core, so it keeps its own bounded fetch.
               "brindle/src/fetch.cpp"),
     "libcurl is the core's HTTP client's alone: send the request through it"),
    ("sqlite3.h", ("venlox-core/src/db", "venlox-core/include/venlox/core/db"),
     "SQLite is the core's database layer's alone: give the layer the operation"),
    ("ngtcp2/", ("venlox-quic",), "QUIC is venlox-quic's alone"),
    ("nghttp3/", ("venlox-quic",), "HTTP/3 framing is venlox-quic's alone"),
)


def is_product_path(path):
    return not is_test_path(path) and not in_folder(path, "testbed", "bench", "testsupport")


def one_place_rule(prefix, places, why):
    def governs(path):
        return is_product_path(path) and not in_folder(path, *places)

    def forbids(include):
        return why if include == prefix or (prefix.endswith("/") and include.startswith(prefix)) else None

    return governs, forbids


# (does the rule govern this file, what it forbids)
RULES = (
    (lambda p: in_folder(p, "venlox-engine/src/mls", "venlox-engine/include/venlox/engine/mls"), mls_forbids),
    (lambda p: in_folder(p, "venlox-text"), text_forbids),
    (lambda p: in_folder(p, "pcmlink"), pcmlink_forbids),
    (lambda p: in_folder(p, "testbed/bothost"), bothost_forbids),
    (lambda p: in_folder(p, "testbed") and not in_folder(p, "testbed/bothost") and not is_test_path(p), testbed_forbids),
    (lambda p: in_folder(p, "ui"), ui_forbids),
    (lambda p: in_folder(p, "venlox-import"), import_forbids),
    (lambda p: in_folder(p, "venlox-api", "venlox-core", "venlox-text"), below_import_forbids),
    (lambda p: in_folder(p, "venlox-app-manifest"), app_manifest_forbids),
    (lambda p: in_folder(p, "venlox-quic"), quic_forbids),
    (lambda p: in_folder(p, "brindle") and not is_test_path(p), brindle_forbids),
) + tuple(one_place_rule(prefix, places, why) for prefix, places, why in ONE_PLACE)


def includes_of(text):
    for number, line in enumerate(text.splitlines(), start=1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1)


def check_file(relative, text):
    findings = []
    for governs, forbids in RULES:
        if not governs(relative):
            continue
        for number, include in includes_of(text):
            why = forbids(include)
            if why:
                findings.append((relative, number, include, why))
    return findings



# ---- the engine's feature folders ---------------------------------------------------------

ENGINE_FEATURES_DIR = "venlox-engine/src/features"
ENGINE_HEADERS_DIR = "venlox-engine/include/venlox/engine"

# The ties between two features that still run both ways, each still to cut: none, and a new
# one fails.
ENGINE_TWO_WAY_TIES = set()

# The features messages/ still includes, each still to cut: none, and a new one fails.
MESSAGES_REACHES = set()

# The engine's features by floor, bottom up: a feature includes only features on its own floor
# or below, and every feature folder stands on one. messages/, the model of a chat message,
# is on the ground floor; the outbox sends on it, reading and the changes to sent messages
# stand on the outbox, and the bridge's claims, the pins and the import stand on those.
ENGINE_FEATURE_FLOORS = (
    # What the others build on: the message model, the realtime rooms, the media formats.
    ("bookmarks", "conversation_keys", "media", "messages", "realtime"),
    ("groups", "link_preview", "voice"),
    # The account, then the contact keys and the read state on it; the PIN lock's unlock sets
    # going what the floors below it keep.
    ("account", "invites", "screenshare"),
    ("read_state", "safety"),
    ("camera", "dms", "enrollment", "file_keys", "history_transfer", "overlay", "pin", "transparency"),
    ("attachments", "bots"),
    ("emoji", "export", "outbox"),
    ("discord_bridge", "message_changes", "peer", "reading", "vault"),
    ("discord_claim", "pinned_messages", "profiles", "search"),
    ("import",),
)


def engine_features(root):
    features_dir = os.path.join(root, ENGINE_FEATURES_DIR)
    if not os.path.isdir(features_dir):
        return set()
    return {name for name in os.listdir(features_dir) if os.path.isdir(os.path.join(features_dir, name))}


def feature_of(relative, features):
    """The engine feature a product file belongs to, or None."""
    if is_test_path(relative):
        return None
    for base in (ENGINE_FEATURES_DIR, ENGINE_HEADERS_DIR):
        if relative.startswith(base + "/"):
            name = relative[len(base) + 1:].split("/")[0]
            if name in features and "/" in relative[len(base) + 1:]:
                return name
    return None


def included_feature(include, features):
    if include.startswith("venlox/engine/"):
        name = include[len("venlox/engine/"):].split("/")[0]
        if name in features and "/" in include[len("venlox/engine/"):]:
            return name
    return None


def feature_arrows(root, files):
    """(from, to) -> the first (file, line, include) of each arrow between two features."""
    features = engine_features(root)
    arrows = {}
    for relative, text in files:
        source = feature_of(relative, features)
        if not source:
            continue
        for number, include in includes_of(text):
            target = included_feature(include, features)
            if target and target != source:
                arrows.setdefault((source, target), (relative, number, include))
    return arrows


def feature_findings(arrows, two_way_ties=None, messages_reaches=None):
    two_way_ties = ENGINE_TWO_WAY_TIES if two_way_ties is None else two_way_ties
    messages_reaches = MESSAGES_REACHES if messages_reaches is None else messages_reaches
    findings, gone = [], []
    for (source, target), (relative, number, include) in arrows.items():
        if (target, source) in arrows and frozenset((source, target)) not in two_way_ties:
            findings.append((relative, number, include,
                             f"{source}/ and {target}/ would include each other; one of them must stand on the other"))
        if source == "messages" and target not in messages_reaches:
            findings.append((relative, number, include,
                             "messages/ is the model the features build on; it includes none of them"))
    for tie in sorted(two_way_ties, key=sorted):
        a, b = sorted(tie)
        if (a, b) not in arrows or (b, a) not in arrows:
            gone.append(f"{a}/ and {b}/ no longer include each other")
    for target in sorted(messages_reaches):
        if ("messages", target) not in arrows:
            gone.append(f"messages/ no longer includes {target}/")
    return findings, gone


def floor_findings(arrows, features, floors=None):
    """Includes of a feature on a higher floor, feature folders on no floor, and floors naming
    a folder that is gone."""
    floors = ENGINE_FEATURE_FLOORS if floors is None else floors
    floor_of = {name: number for number, names in enumerate(floors) for name in names}
    findings = []
    for name in sorted(features - set(floor_of)):
        findings.append((f"{ENGINE_FEATURES_DIR}/{name}", 0, "",
                         f"{name}/ stands on no floor: give it one in ENGINE_FEATURE_FLOORS"))
    for (source, target), (relative, number, include) in sorted(arrows.items()):
        if source in floor_of and target in floor_of and floor_of[target] > floor_of[source]:
            findings.append((relative, number, include,
                             f"{source}/ (floor {floor_of[source]}) includes {target}/ on floor "
                             f"{floor_of[target]} above it; a feature stands only on its floor and those below"))
    gone = [f"{name}/ has a floor but no folder" for name in sorted(set(floor_of) - features)]
    return findings, gone


# ---- the message table's one owner ----------------------------------------------------------

# The store: its sources and its headers.
MESSAGE_STORE_DIRS = ("venlox-engine/src/stores/message_store", "venlox-engine/include/venlox/engine/stores/message_store")

# A statement on the `message` table itself; message_fts, message_receipt and the other
# message_* tables are tables of their own (the word ends at "message").
MESSAGE_SQL = re.compile(r"\b(?:INSERT(?:\s+OR\s+[A-Z]+)?\s+INTO|UPDATE(?:\s+OR\s+[A-Z]+)?|DELETE\s+FROM|FROM|JOIN)"
                         r"\s+message\b")

# Where the table is created, with the rest of the schema, below the engine that owns its rows.
MESSAGE_SQL_SCHEMA = {
    "venlox-core/src/db/schema_text.cpp": "creates every table of the account database and its triggers",
    "venlox-core/src/db/search_index.cpp": "the search index's triggers, created with the schema, and their backfill",
    "venlox-core/src/db/unread_counters.cpp": "the unread counters' triggers, created with the schema",
}

# Files that still hold statements on the table, each still to move into the store.
MESSAGE_SQL_STILL_OUTSIDE = {
    # The sweep of staged attachments whose message is gone, run when the database opens.
    "venlox-core/src/db/schema.cpp",
}


def message_sql_lines(text):
    for number, line in enumerate(text.splitlines(), start=1):
        match = MESSAGE_SQL.search(line)
        if match:
            yield number, match.group(0)


def message_sql_findings(files, still_outside=None):
    """Statements on the message table outside its store, and the listed files that hold none."""
    still_outside = MESSAGE_SQL_STILL_OUTSIDE if still_outside is None else still_outside
    findings, holding = [], set()
    for relative, text in files:
        if not relative.endswith(SOURCE_SUFFIXES) or not is_product_path(relative):
            continue
        if in_folder(relative, *MESSAGE_STORE_DIRS) or relative in MESSAGE_SQL_SCHEMA:
            continue
        for number, statement in message_sql_lines(text):
            holding.add(relative)
            if relative not in still_outside:
                findings.append((relative, number, statement,
                                 "the message table is the message store's alone: call it "
                                 "(venlox-engine/src/stores/message_store/)"))
    gone = [f"{relative} holds no statement on the message table" for relative in sorted(still_outside - holding)]
    return findings, gone


def source_files(root):
    skipped = {"build", "node_modules", ".git", ".run"}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in skipped and not d.startswith("build-")]
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def check_tree(root):
    findings, files = [], []
    for relative, path in source_files(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        findings.extend(check_file(relative, text))
        files.append((relative, text))
    arrows = feature_arrows(root, files)
    tied, gone = feature_findings(arrows)
    floored, unfloored = floor_findings(arrows, engine_features(root))
    gone += unfloored
    owned, moved = message_sql_findings(files)
    for line in gone + moved:
        print(f"note: {line}; its line in check_layers.py can go")
    print(f"{len(arrows)} include arrows between the engine's feature folders")
    return sorted(findings + tied + floored + owned)


def main(argv):
    if len(argv) != 2:
        print("usage: check_layers.py <source root>", file=sys.stderr)
        return 2
    findings = check_tree(argv[1])
    for relative, number, include, why in findings:
        print(f"{relative}:{number}: {include} ({why})")
    if findings:
        print(f"{len(findings)} include(s) reach above their floor")
        return 1
    print("every include stands on a floor below it")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
