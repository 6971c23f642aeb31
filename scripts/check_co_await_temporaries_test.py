#!/usr/bin/env python3
"""Cases for check_co_await_temporaries.py: what it must find and what it must let pass."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_co_await_temporaries as check  # noqa: E402

FOUND = [
    # The clipboard write that crashed: a capturing closure converted to std::function.
    ("auto w = co_await job<bool>(shell, 2s,\n    [&host, text] { return host.write(text); });", "lambda"),
    ("auto r = co_await run([s = std::move(s)]() mutable { return s; });", "lambda"),
    ("co_await asio::co_spawn(strand, [&]() -> asio::awaitable<int> { co_return 1; }, use_awaitable);", "lambda"),
    ("if (!co_await wait_until([this] { return done_; }, deadline)) co_return;", "lambda"),
    ("auto n = co_await take(Holder{text, 1});", "braced"),
    ("auto n = co_await take(Holder{});", "braced"),
    ("auto n = co_await take(ns::Pair<std::string, int>{text, 1});", "braced"),
    ("auto n = co_await take(Holder(text, 1));", "built from arguments"),
    ("auto n = co_await take(std::function<int()>(named));", "std::function"),
    # The closure may come before the co_await inside the same call.
    ("auto n = combine(f([x] { return x; }), co_await g());", "lambda"),
    ("auto n = co_await run([] { return 1; });", "lambda"),  # captureless too
    # A named closure moved into a by-value parameter is still a temporary of the statement.
    ("auto body = [x] { return x; };\nauto r = co_await run(std::move(body));", "moved into"),
    ("co_return co_await body(std::move(args));", "moved into"),
    ("co_await state->unlocked_keys().set(rotated.key.clone());", "cloned into"),
    ("auto r = co_await keep(a,\n    held->key . clone ());", "cloned into"),
]

PASSED = [
    "auto job = [&host, text] { return host.write(text); };\nauto call = run(std::move(job));\n"
    "auto w = co_await std::move(call);",
    "auto [a, b] = co_await pair_of(values[i], items[k + 1]);",         # bindings and subscripts
    "auto r = co_await (read() || timer.async_wait(use_awaitable));",
    "co_await slot.async_send(boost::system::error_code(), use_awaitable);",
    "auto s = co_await take(std::string(10, 'x'));",
    "auto t = co_await take(text + \"{[x] { }\"); // Holder{a} [x] { }",  # literals and comments
    "Holder h{text, 1};\nauto call = take(std::move(h));\nauto n = co_await std::move(call);",  # the named form
    "auto body = [x]() -> Result { return Result{x}; };\nauto call = run(std::move(body));\nco_await std::move(call);",
    "if (ok) {\n  auto r = Holder{a};\n}\nco_await next();",
    "co_await f(TRY(value));",                                          # a macro, not a type
    "auto call = slot.set(keys.clone());\nco_await std::move(call);",     # the clone in a named call
]


class CheckTest(unittest.TestCase):
    def test_finds_temporaries_built_in_place(self):
        for source, kind in FOUND:
            with self.subTest(source=source):
                findings = check.check_text(source)
                self.assertTrue(findings, "nothing found")
                self.assertTrue(any(kind in what for _, what, _ in findings), findings)

    def test_passes_named_locals_and_plain_expressions(self):
        for source in PASSED:
            with self.subTest(source=source):
                self.assertEqual(check.check_text(source), [])

    def test_reports_the_line_of_the_temporary(self):
        findings = check.check_text("int a;\n\nauto w = co_await job(\n    [text] { return text; });\n")
        self.assertEqual([line for line, _, _ in findings], [4])


if __name__ == "__main__":
    unittest.main()
