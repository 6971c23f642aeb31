#!/usr/bin/env python3
"""Cases for check_layers.py: each rule finds the include it forbids and lets its floor pass."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers as check  # noqa: E402

# (file, include, found)
CASES = [
    ("venlox-engine/src/mls/reconcile.cpp", "venlox/engine/file_keys/file_keys.hpp", True),
    ("venlox-engine/src/mls/reconcile.cpp", "venlox/engine/catch_up_pass.hpp", True),
    ("venlox-engine/src/mls/reconcile.cpp", "venlox/engine/ingest_run.hpp", True),
    ("venlox-engine/src/mls/reconcile.cpp", "venlox/engine/before_merge.hpp", True),
    ("venlox-engine/include/venlox/engine/mls/x.hpp", "venlox/engine/voice/voice_e2ee.hpp", True),
    ("venlox-engine/src/mls/reconcile.cpp", "engine/crash_point.hpp", True),
    ("venlox-engine/src/mls/reconcile.cpp", "features/voice/mic_dsp.hpp", True),
    ("venlox-engine/src/mls/reconcile.cpp", "venlox/engine/mls/group_changes.hpp", False),
    ("venlox-engine/src/mls/reconcile.cpp", "venlox/core/state.hpp", False),
    ("venlox-engine/src/mls/reconcile.cpp", "grovekit/group.hpp", False),
    ("venlox-engine/src/mls/group_init.cpp", "crash_point.hpp", False),
    ("venlox-engine/src/features/file_keys/file_keys.cpp", "venlox/engine/ingest_run.hpp", False),
    ("venlox-text/src/json_reader.cpp", "venlox/text/utf8.hpp", False),
    ("venlox-text/src/utf8.cpp", "venlox/api/json.hpp", True),
    ("venlox-text/include/venlox/text/quoting.hpp", "venlox/crypto/outcome.hpp", True),
    ("pcmlink/src/device.cpp", "venlox/api/utf8.hpp", True),
    ("pcmlink/src/device.cpp", "venlox/text/utf8.hpp", False),
    ("pcmlink/include/pcmlink/stream.hpp", "venlox/core/error.hpp", True),
    ("pcmlink/src/device.cpp", "pcmlink/device.hpp", False),
    ("testbed/store/src/store_server.cpp", "venlox/core/files.hpp", True),
    ("testbed/src/world_database.cpp", "venlox/core/db/sqlite.hpp", True),
    ("testbed/src/room_server.cpp", "venlox/engine/voice/voice_e2ee.hpp", True),
    ("testbed/src/pin_routes.cpp", "venlox/core/ds/pin_calls.hpp", False),
    ("testbed/src/server.cpp", "venlox/tls/tls_config.hpp", False),
    ("testbed/src/h3_listener.cpp", "venlox/quic/quic_h3_conn.hpp", False),
    ("testbed/src/h3_listener.cpp", "venlox/core/net/quic/h3_client.hpp", True),
    ("testbed/sfu/src/peer_link.cpp", "venlox/livekit/webrtc_glue.hpp", False),
    ("testbed/sfu/src/peer_link.cpp", "venlox/livekit/frame_crypt.hpp", True),
    ("testbed/src/key_package_routes.cpp", "grovekit/key_package.hpp", False),
    ("testbed/src/group_routes.cpp", "grovekit/group.hpp", True),
    ("testbed/store/tests/store_fixture.hpp", "venlox/core/files.hpp", False),  # a test drives it as a client
    ("ui/tools/contracts_ts_gen.cpp", "venlox/commands/command_list.inc", True),
    ("ui/src/window_permissions.cpp", "venlox/core/error.hpp", False),
    ("venlox-import/src/plan_builder.cpp", "venlox/core/unicode_class.hpp", False),
    ("venlox-import/src/plan_builder.cpp", "venlox/api/json.hpp", False),
    ("venlox-import/include/venlox/import/import_plan.hpp", "venlox/import/parsed_export.hpp", False),
    ("venlox-import/src/plan_builder.cpp", "venlox/core/db/sqlite.hpp", True),
    ("venlox-import/src/plan_builder.cpp", "venlox/core/server/app_state.hpp", True),
    ("venlox-import/src/plan_builder.cpp", "venlox/engine/session.hpp", True),
    ("venlox-import/tests/plan_golden_test.cpp", "venlox/desktop/x.hpp", True),
    ("venlox-import/src/plan_builder.cpp", "grovekit/group.hpp", True),
    ("venlox-core/src/message_format.cpp", "venlox/import/import_text.hpp", True),
    ("venlox-api/src/json_read.cpp", "venlox/import/parsed_export.hpp", True),
    ("venlox-engine/src/features/x.cpp", "venlox/import/plan_builder.hpp", False),
    ("venlox-app-manifest/src/manifest.cpp", "venlox/core/unicode_class.hpp", True),
    ("venlox-quic/src/quic_stream_conn.cpp", "venlox/crypto/random.hpp", False),
    ("venlox-quic/include/venlox/quic/quic_h3_client.hpp", "venlox/quic/quic_h3_conn.hpp", False),
    ("venlox-quic/src/quic_stream_conn.cpp", "venlox/core/net/strand_signal.hpp", True),
    ("venlox-quic/include/venlox/quic/quic_h3_client.hpp", "venlox/testbed/server_state.hpp", True),
    ("venlox-app-manifest/src/origin.cpp", "venlox/engine/reading/message_origin.hpp", True),
    ("venlox-app-manifest/include/venlox/app_manifest/approval.hpp", "grovekit/group.hpp", True),
    ("venlox-app-manifest/src/approval.cpp", "venlox/crypto/mldsa_sign.hpp", False),
    ("venlox-app-manifest/src/manifest.cpp", "venlox/api/wire_record.hpp", False),
    ("venlox-app-manifest/src/origin.cpp", "venlox/text/utf8.hpp", False),
    ("venlox-app-manifest/src/manifest.cpp", "unicode/ucasemap.h", False),
    ("venlox-text/src/utf8.cpp", "venlox/app_manifest/origin.hpp", True),
    ("brindle/src/fetch.cpp", "venlox/tls/tls_config.hpp", False),
    ("brindle/src/records.cpp", "venlox/api/wire_record.hpp", False),
    ("brindle/src/trust.cpp", "venlox/core/error.hpp", True),
    ("brindle/src/audits.cpp", "venlox/engine/voice/voice_e2ee.hpp", True),
    ("brindle/tests/testbed_log_test.cpp", "venlox/testbed/server.hpp", False),  # a test runs the testbed
    ("testbed/src/tlog/tree.cpp", "brindle/merkle.hpp", True),
    # Each outside library in its one place.
    ("venlox-core/src/net/http_client.cpp", "curl/curl.h", False),
    ("brindle/src/fetch.cpp", "curl/curl.h", False),
    ("venlox-core/src/net/quic/stream_endpoint.cpp", "curl/curl.h", True),
    ("venlox-engine/src/features/link_preview/fetch.cpp", "curl/curl.h", True),
    ("venlox-core/include/venlox/core/net/url_reading.hpp", "curl/urlapi.h", True),
    ("venlox-core/src/db/sqlite.cpp", "sqlite3.h", False),
    ("venlox-core/include/venlox/core/db/sqlite.hpp", "sqlite3.h", False),
    ("venlox-engine/src/stores/outbox_rows.cpp", "sqlite3.h", True),
    ("venlox-core/src/db_tools.cpp", "sqlite3.h", True),
    ("venlox-quic/src/quic_h3_conn.cpp", "ngtcp2/ngtcp2.h", False),
    ("venlox-quic/include/venlox/quic/quic_stream_conn.hpp", "ngtcp2/ngtcp2_crypto.h", False),
    ("venlox-core/src/net/quic/h3_client.cpp", "nghttp3/nghttp3.h", True),
    ("venlox-core/src/net/quic/stream_endpoint.cpp", "ngtcp2/ngtcp2_crypto_gnutls.h", True),
    ("venlox-core/src/net/http3_transport.cpp", "ngtcp2/ngtcp2_crypto.h", True),
    ("venlox-relay/src/relay.cpp", "nghttp3/nghttp3.h", True),
    ("desktop/src/main.cpp", "sqlite3.h", True),
    ("venlox-engine/tests/engine/ingest_batch_test.cpp", "sqlite3.h", False),  # a test watches the library
    ("testsupport/statement_gate.hpp", "sqlite3.h", False),
    ("bench/ingest_bench.cpp", "sqlite3.h", False),
    ("testbed/src/world_sqlite.hpp", "sqlite3.h", False),  # the stand-ins' own world
]


class RulesTest(unittest.TestCase):
    def test_each_rule_finds_what_it_forbids_and_passes_its_floor(self):
        for path, include, found in CASES:
            with self.subTest(path=path, include=include):
                findings = check.check_file(path, f'#include "{include}"\n')
                self.assertEqual(bool(findings), found, findings)

    def test_reports_the_line(self):
        text = '#include <vector>\n\n#include "venlox/engine/voice/voice_e2ee.hpp"\n'
        [(path, line, include, _)] = check.check_file("venlox-engine/src/mls/voice_keys.cpp", text)
        self.assertEqual((path, line, include), ("venlox-engine/src/mls/voice_keys.cpp", 3, "venlox/engine/voice/voice_e2ee.hpp"))


def run_check_on(files):
    """check_layers.py run over a tree of the files given (path -> text)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")
        return subprocess.run([sys.executable, script, root], capture_output=True, text=True)


class TreeTest(unittest.TestCase):
    def run_check(self, files):
        return run_check_on(files)

    def test_a_clean_tree_passes(self):
        done = self.run_check({"venlox-engine/src/mls/a.cpp": '#include "venlox/engine/mls/b.hpp"\n',
                               "pcmlink/src/a.cpp": "#include <pulse/pulseaudio.h>\n"})
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_one_forbidden_include_fails_the_tree(self):
        done = self.run_check({"venlox-engine/src/mls/a.cpp": '#include "venlox/engine/mls/b.hpp"\n',
                               "venlox-engine/src/mls/b.cpp": '#include "venlox/engine/pinned_messages/pin_key.hpp"\n'})
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("venlox-engine/src/mls/b.cpp:1: venlox/engine/pinned_messages/pin_key.hpp", done.stdout)

    def test_an_outside_library_included_outside_its_place_fails_the_tree(self):
        clean = {"venlox-core/src/db/sqlite.cpp": "#include <sqlite3.h>\n",
                 "venlox-core/src/net/http_client.cpp": "#include <curl/curl.h>\n"}
        self.assertEqual(self.run_check(clean).returncode, 0)
        for path, include in (("venlox-engine/src/stores/outbox_rows.cpp", "sqlite3.h"),
                              ("venlox-engine/src/features/import/import_http_client.cpp", "curl/curl.h"),
                              ("venlox-core/src/net/http3_transport.cpp", "ngtcp2/ngtcp2.h")):
            with self.subTest(path=path):
                done = self.run_check({**clean, path: f"#include <vector>\n#include <{include}>\n"})
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(f"{path}:2: {include}", done.stdout)

    def test_build_folders_are_not_read(self):
        done = self.run_check({"build/venlox-engine/src/mls/a.cpp": '#include "venlox/engine/voice/x.hpp"\n'})
        self.assertEqual(done.returncode, 0, done.stdout)


class MessageTableTest(unittest.TestCase):
    STORE = {"venlox-engine/src/stores/message_store/unsent_rows.cpp":
             'auto r = db.execute("UPDATE message SET send_state = ?1 WHERE id = ?2");\n',
             "venlox-engine/include/venlox/engine/stores/message_store/message_row.hpp":
             'std::string sql = "SELECT " + columns.select_list() + " FROM message ";\n',
             "venlox-core/src/db/schema_text.cpp": "CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE message SET a = 1; END;\n"}

    def run_check(self, files):
        return run_check_on({**self.STORE, **files})

    def test_a_statement_on_the_message_table_outside_its_store_fails_the_tree(self):
        self.assertEqual(self.run_check({}).returncode, 0)
        for statement in ('"INSERT INTO message (id) VALUES (?1)"', '"INSERT OR IGNORE INTO message (id)"',
                          '"UPDATE message SET content = NULL"', '"DELETE FROM message WHERE id = ?1"',
                          '"SELECT id FROM message WHERE id = ?1"', '"FROM bookmark b LEFT JOIN message m ON m.id = b.id"'):
            with self.subTest(statement=statement):
                for path in ("venlox-engine/src/features/bookmarks/bookmarks.cpp",
                             "venlox-engine/include/venlox/engine/stores/outbox_rows.hpp",
                             "desktop/window/src/desktop_app.cpp"):
                    done = self.run_check({path: f"#include <vector>\nauto q = {statement};\n"})
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(f"{path}:2: ", done.stdout)

    def test_other_message_tables_tests_and_words_pass(self):
        done = self.run_check({
            "venlox-engine/src/features/search/search_execution.cpp":
                '"FROM message_fts JOIN message_search_key k"; "JOIN message_receipt r"; "DELETE FROM message_reaction"\n'
                "// a delete that names no message, from message ids\n",
            "venlox-engine/tests/features/outbox/outbox_rows_test.cpp": '"SELECT count(*) FROM message"\n',
            "bench/db_bench.cpp": '"DELETE FROM message"\n'})
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_a_listed_file_still_outside_passes_and_is_reported_once_it_holds_none(self):
        listed = "venlox-core/src/db/schema.cpp"
        files = [(listed, '"message_id NOT IN (SELECT id FROM message)"\n')]
        self.assertEqual(check.message_sql_findings(files, {listed}), ([], []))
        self.assertEqual(check.message_sql_findings([(listed, "")], {listed}),
                         ([], [f"{listed} holds no statement on the message table"]))

    def test_the_tree_of_today_holds_no_statement_beyond_the_list(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        files = [(relative, open(path, encoding="utf-8", errors="replace").read())
                 for relative, path in check.source_files(root)]
        findings, _ = check.message_sql_findings(files)
        self.assertEqual(findings, [])


class FeatureTiesTest(unittest.TestCase):
    FEATURES = ("venlox-engine/src/features/a/README.md", "venlox-engine/src/features/b/README.md",
                "venlox-engine/src/features/messages/README.md")

    def arrows(self, files):
        with tempfile.TemporaryDirectory() as root:
            for path in self.FEATURES:
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            return check.feature_arrows(root, list(files.items()))

    def test_two_features_that_include_each_other_fail_unless_listed(self):
        arrows = self.arrows({"venlox-engine/src/features/a/x.cpp": '#include "venlox/engine/b/y.hpp"\n',
                              "venlox-engine/include/venlox/engine/b/y.hpp": '#include "venlox/engine/a/x.hpp"\n'})
        findings, _ = check.feature_findings(arrows, set(), set())
        self.assertEqual(sorted(f[0] for f in findings),
                         ["venlox-engine/include/venlox/engine/b/y.hpp", "venlox-engine/src/features/a/x.cpp"])
        findings, gone = check.feature_findings(arrows, {frozenset(("a", "b"))}, set())
        self.assertEqual((findings, gone), ([], []))

    def test_one_way_arrows_and_tests_pass(self):
        arrows = self.arrows({"venlox-engine/src/features/a/x.cpp": '#include "venlox/engine/b/y.hpp"\n',
                              "venlox-engine/tests/features/b/y_test.cpp": '#include "venlox/engine/a/x.hpp"\n',
                              "venlox-engine/src/features/b/z.cpp": '#include "venlox/engine/session.hpp"\n'})
        self.assertEqual(list(arrows), [("a", "b")])
        self.assertEqual(check.feature_findings(arrows, set(), set()), ([], []))

    def test_messages_includes_no_feature_beyond_its_list(self):
        arrows = self.arrows({"venlox-engine/src/features/messages/m.cpp": '#include "venlox/engine/a/x.hpp"\n'})
        findings, _ = check.feature_findings(arrows, set(), set())
        self.assertEqual([f[2] for f in findings], ["venlox/engine/a/x.hpp"])
        self.assertEqual(check.feature_findings(arrows, set(), {"a"}), ([], []))

    def test_a_listed_tie_that_is_gone_is_reported(self):
        _, gone = check.feature_findings({}, {frozenset(("a", "b"))}, {"a"})
        self.assertEqual(gone, ["a/ and b/ no longer include each other", "messages/ no longer includes a/"])

    def test_the_tree_of_today_holds_no_tie_beyond_the_lists(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        files = [(relative, open(path, encoding="utf-8", errors="replace").read())
                 for relative, path in check.source_files(root)]
        findings, _ = check.feature_findings(check.feature_arrows(root, files))
        self.assertEqual(findings, [])



class FeatureFloorsTest(unittest.TestCase):
    FLOORS = (("messages",), ("outbox", "reading"), ("claims",))
    FEATURES = {"messages", "outbox", "reading", "claims"}
    DIRS = tuple(f"venlox-engine/src/features/{name}/README.md" for name in sorted(FEATURES))

    def arrows(self, files):
        with tempfile.TemporaryDirectory() as root:
            for path in self.DIRS:
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            return check.feature_arrows(root, list(files.items()))

    def test_a_feature_including_one_on_a_higher_floor_fails(self):
        cases = (
            # (the including file, what it includes, whether it reaches above its floor)
            ("venlox-engine/src/features/outbox/flush.cpp", "venlox/engine/messages/seal.hpp", False),
            ("venlox-engine/src/features/outbox/flush.cpp", "venlox/engine/reading/receipts.hpp", False),
            ("venlox-engine/src/features/claims/c.cpp", "venlox/engine/outbox/send.hpp", False),
            ("venlox-engine/src/features/messages/ingest.cpp", "venlox/engine/claims/store.hpp", True),
            ("venlox-engine/include/venlox/engine/outbox/send.hpp", "venlox/engine/claims/store.hpp", True),
            ("venlox-engine/src/features/reading/r.cpp", "venlox/engine/claims/store.hpp", True),
            ("venlox-engine/tests/features/messages/m_test.cpp", "venlox/engine/claims/store.hpp", False),
        )
        for path, include, fails in cases:
            with self.subTest(path=path, include=include):
                arrows = self.arrows({path: f'#include "{include}"\n'})
                findings, gone = check.floor_findings(arrows, self.FEATURES, self.FLOORS)
                self.assertEqual([(f[0], f[1], f[2]) for f in findings], [(path, 1, include)] if fails else [])
                self.assertEqual(gone, [])

    def test_a_folder_on_no_floor_fails_and_a_floor_of_a_gone_folder_is_reported(self):
        findings, gone = check.floor_findings({}, self.FEATURES | {"newcomer"}, self.FLOORS + (("vanished",),))
        self.assertEqual([f[0] for f in findings], ["venlox-engine/src/features/newcomer"])
        self.assertEqual(gone, ["vanished/ has a floor but no folder"])

    def test_the_tree_of_today_stands_on_its_floors(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        files = [(relative, open(path, encoding="utf-8", errors="replace").read())
                 for relative, path in check.source_files(root)]
        findings, gone = check.floor_findings(check.feature_arrows(root, files), check.engine_features(root))
        self.assertEqual((findings, gone), ([], []))

    def test_an_include_added_under_messages_fails_the_tree(self):
        with tempfile.TemporaryDirectory() as root:
            for name in ("messages", "outbox"):
                os.makedirs(os.path.join(root, "venlox-engine/src/features", name))
            seal = os.path.join(root, "venlox-engine/src/features/messages/seal.cpp")
            with open(seal, "w") as f:
                f.write('#include "venlox/engine/messages/seal.hpp"\n')
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(check.check_tree(root), [])
            with open(seal, "a") as f:
                f.write('#include "venlox/engine/outbox/outbox_send.hpp"\n')
            with contextlib.redirect_stdout(io.StringIO()):
                whys = [finding[3] for finding in check.check_tree(root)]
            outbox_floor = next(n for n, floor in enumerate(check.ENGINE_FEATURE_FLOORS) if "outbox" in floor)
            self.assertTrue(any(f"floor 0) includes outbox/ on floor {outbox_floor}" in why for why in whys), whys)
            self.assertTrue(any("messages/ is the model" in why for why in whys), whys)

if __name__ == "__main__":
    unittest.main()
