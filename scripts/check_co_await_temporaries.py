#!/usr/bin/env python3
"""Finds co_await statements that build a closure or an aggregate temporary in place.

g++ 12 destroys some temporaries of a full expression that contains a co_await twice once
the coroutine resumes: a lambda's closure, and an aggregate built in
place, with braces (`Record{text, 1}`, also `Record{}`) or with parentheses
(`Record(text, 1)`), whose members own memory. The first free goes through, the second
frees an invalid pointer. The rule of this tree: build such a callable or record as a
named local first, and the call that takes it a named local too, then
`co_await std::move(call)`.

The check reads every C++ source below the given folders (comments, string and character
literals blanked; build trees, node_modules and .git skipped) and, for each `co_await`,
looks at the whole statement around it. It reports:
  * a lambda: `[` where an expression may start, its matching `]` followed by `(`, `{`,
    `<`, `->` or `mutable` (captureless ones too: the rule is one rule, and a lambda that
    gains a capture later must not slip through; subscripts, structured bindings and
    attributes are not lambdas);
  * a braced temporary of a named type: `Name{`, `ns::Name{` or `Name<...>{`;
  * a CamelCase type built from arguments in parentheses: `Name(a, b)` (our types are
    CamelCase, functions snake_case, macros upper case; `Name()` value-initialises and
    passes, and so do library types such as `std::string(...)`);
  * a `std::function<...>` built in place;
  * an argument moved into the awaited call (`co_await run(std::move(body))`): a parameter
    taken by value is a temporary of the caller's full expression too, so a named closure
    or record moved in meets the same fault. Make the call a named local and await that:
    `auto call = run(std::move(body)); auto r = co_await std::move(call);`;
  * a record cloned into the awaited call (`co_await slot.set(keys.clone())`): the clone is
    a record built in place, the same fault.
Braces that open a lambda's body (also after `-> Type`), a block or a bare `{...}`
argument pass. The check cannot see types: a class with constructors of its own is safe
but still reported; name it first all the same, it costs one line.

Usage: check_co_await_temporaries.py <folder or file>...   Exit 1 when something is found.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".ipp")
SKIPPED_FOLDERS = {"build", "node_modules", ".git"}
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
# Words after which `{` opens a block or a lambda body, not a temporary.
BLOCK_WORDS = {"mutable", "noexcept", "const", "else", "do", "try", "return", "co_return", "co_yield",
               "co_await", "constexpr", "consteval", "override", "final", "requires"}
# Words after which `[` starts an expression (a lambda may follow).
EXPRESSION_WORDS = {"return", "co_return", "co_await", "co_yield", "case", "throw", "else", "do"}


def blank_comments_and_literals(text):
    """Replaces comments and literals with spaces, keeping offsets and line breaks."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            j = text.find(")" + delimiter + '"', open_paren)
            j = n if j < 0 else j + len(delimiter) + 2
            blank(i + 1, j)
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


CLOSERS = {")": "(", "]": "[", "}": "{"}
OPENERS = {v: k for k, v in CLOSERS.items()}


def statement_bounds(code, at):
    """The stretch of the statement holding the co_await at `at`."""
    # Backwards to the `;`, `{` or `}` that ends the statement before; a `}` inside
    # parentheses still open at `at` closes a lambda body of this same statement.
    depth = 0
    unclosed = 0
    start = at
    while start > 0:
        c = code[start - 1]
        if c in ")]":
            depth += 1
        elif c == "}":
            if depth == 0 and unclosed == 0:
                break
            depth += 1
        elif c in "([":
            if depth > 0:
                depth -= 1
            else:
                unclosed += 1
        elif c == "{":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        start -= 1
    # Forwards to the `;` at this level, or to the bracket that closes an enclosing one.
    depth = 0
    end = at
    while end < len(code):
        c = code[end]
        if c in OPENERS:
            depth += 1
        elif c in CLOSERS:
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        end += 1
    return start, end


def matching(code, at, end):
    """The index of the bracket closing the one opened at `at`, or -1 before `end`."""
    depth = 0
    for k in range(at, end):
        if code[k] in OPENERS:
            depth += 1
        elif code[k] in CLOSERS:
            depth -= 1
            if depth == 0:
                return k
    return -1


def word_before(code, k):
    """The identifier that ends just before index k (spaces skipped), and where it starts."""
    j = k
    while j > 0 and code[j - 1].isspace():
        j -= 1
    e = j
    while j > 0 and (code[j - 1].isalnum() or code[j - 1] == "_"):
        j -= 1
    return code[j:e], j, e


def previous_char(code, k):
    j = k
    while j > 0 and code[j - 1].isspace():
        j -= 1
    return (code[j - 1], j - 1) if j > 0 else ("", -1)


def next_text(code, k):
    j = k
    while j < len(code) and code[j].isspace():
        j += 1
    return code[j:j + 8], j


def lambda_findings(code, start, end):
    found = []
    for k in range(start, end):
        if code[k] != "[":
            continue
        before, _ = previous_char(code, k)
        word, _, _ = word_before(code, k)
        if before in ("[", "]"):
            continue  # an attribute [[...]] or a nested subscript
        if before and (before.isalnum() or before in "_)>") and word not in EXPRESSION_WORDS:
            continue  # a subscript or a structured binding
        close = matching(code, k, end)
        if close < 0:
            continue
        after, _ = next_text(code, close + 1)
        if not (after[:1] in ("(", "{", "<") or after.startswith("->") or after.startswith("mutable")):
            continue
        found.append((k, "a lambda" if code[k + 1:close].strip() == "" else "a lambda with captures"))
    return found


def qualified_name_start(code, k, start):
    """Where the (possibly ns::-qualified) name ending at k begins."""
    j = k
    while j > start:
        if code[j - 1].isalnum() or code[j - 1] == "_":
            j -= 1
        elif code[j - 2:j] == "::" and j - 2 > start:
            j -= 2
        else:
            break
    return j


def after_trailing_return(code, name_start):
    before, at = previous_char(code, name_start)
    return before == ">" and code[at - 1:at + 1] == "->"


def braced_findings(code, start, end):
    found = []
    for k in range(start, end):
        if code[k] != "{":
            continue
        before, at = previous_char(code, k)
        if before == ">":
            # Name<...>{: walk back over the template arguments to the name.
            depth, j = 0, at
            while j >= start:
                if code[j] == ">":
                    depth += 1
                elif code[j] == "<":
                    depth -= 1
                    if depth == 0:
                        break
                j -= 1
            if j < start or code[j - 1:j + 1] == "->":
                continue
            word, word_start, _ = word_before(code, j)
        elif before.isalnum() or before == "_":
            word, word_start, _ = word_before(code, k)
        else:
            continue
        if not word or word in BLOCK_WORDS or word == "operator" or word[0].isdigit():
            continue
        if after_trailing_return(code, qualified_name_start(code, word_start + len(word), start)):
            continue  # `-> Type {` opens a lambda's body
        found.append((k, f"a braced temporary of {word}" + ("<...>" if before == ">" else "")))
    return found


# A CamelCase name with arguments in parentheses: one of our types built in place (C++20
# builds aggregates from parentheses too). Functions are snake_case, macros upper case.
TYPE_WITH_ARGUMENTS = re.compile(r"(?<![\w.>:])(?:\w+::)*([A-Z][A-Za-z0-9_]*[a-z][A-Za-z0-9_]*)(?:<[^;{}()]*>)?\s*\((?!\s*\))")


def parenthesised_findings(code, start, end):
    found = []
    for m in TYPE_WITH_ARGUMENTS.finditer(code, start, end):
        if after_trailing_return(code, m.start()):
            continue
        found.append((m.start(), f"a temporary of {m.group(1)} built from arguments"))
    return found


def function_findings(code, start, end):
    return [(start + m.start(), "a std::function built in place")
            for m in re.finditer(r"\bstd\s*::\s*function\s*<", code[start:end])]


def moved_argument_findings(code, start, end):
    found = []
    for m in re.finditer(r"\bstd\s*::\s*move\s*\(", code[start:end]):
        at = start + m.start()
        word, _, _ = word_before(code, at)
        if word == "co_await":
            continue  # `co_await std::move(call)`: the awaited object itself, no argument
        found.append((at, "an argument moved into the awaited call"))
    return found


def cloned_argument_findings(code, start, end):
    # `.clone()` hands back a fresh record; passed straight in, it is built in place.
    return [(start + m.start(), "a record cloned into the awaited call")
            for m in re.finditer(r"\.\s*clone\s*\(\s*\)", code[start:end])]


def check_text(text):
    """(line, what, statement) for every offending co_await in one source text."""
    code = blank_comments_and_literals(text)
    findings = []
    seen = set()
    for m in re.finditer(r"\bco_await\b", code):
        start, end = statement_bounds(code, m.start())
        if (start, end) in seen:
            continue
        seen.add((start, end))
        hits = (lambda_findings(code, start, end) + braced_findings(code, start, end) +
                parenthesised_findings(code, start, end) + function_findings(code, start, end) +
                moved_argument_findings(code, start, end) + cloned_argument_findings(code, start, end))
        for at, what in sorted(hits):
            line = code.count("\n", 0, at) + 1
            first = start + len(code[start:end]) - len(code[start:end].lstrip())
            statement = " ".join(text[first:end].split())
            findings.append((line, what, statement[:160]))
    return findings


def sources(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, subfolders, files in os.walk(path):
            # Build trees (any folder holding a CMakeCache.txt) hold generated and fetched code.
            subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED_FOLDERS and
                                   not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, name)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    count = 0
    for path in sources(argv[1:]):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, what, statement in check_text(text):
            print(f"{path}:{line}: co_await statement builds {what}; make it a named local first: {statement}")
            count += 1
    if count:
        print(f"{count} co_await statement(s) build temporaries g++ 12 may destroy twice")
        return 1
    print("no co_await statement builds a closure or braced temporary in place")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
