#!/usr/bin/env python3
"""Refuses the coroutine shapes g++ 12 gets wrong (base/async.hpp says why):

  lambda-in-co_await   a lambda temporary inside a co_await expression that
                       captures by value (it is destroyed twice); capture by
                       reference, or name the lambda in a statement before
  coroutine-capture    a lambda whose body is a coroutine and that captures
                       anything: the closure dies before the coroutine runs
  co_await-in-loop     co_await in the condition of a while or do-while, or in
                       the condition or step of a for

  coroutine_traps.py ROOT DIR...   checks the .cpp/.hpp/.h files below ROOT/DIR
Prints one line per finding (path:line: rule: text) and exits 1 when any.
"""
import os
import re
import sys

KEYWORDS_BEFORE_LAMBDA = {"return", "co_return", "co_await", "co_yield", "throw", "case", "else"}


def strip(source):
    """The source with comments, string and character literals blanked out,
    line breaks kept, so offsets and line numbers stay."""
    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            j = source.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", source[i:j]))
            i = j
        elif c == "R" and source.startswith('R"', i) and (i == 0 or not _ident(source[i - 1])):
            m = re.match(r'R"([^(\s]{0,16})\(', source[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = source.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", source[i + 2 : j]))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and source[i - 1].isalnum()):
            # a ' right after a digit or letter is a digit separator
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _ident(ch):
    return ch.isalnum() or ch == "_"


def matching(text, at):
    """Offset just past the bracket that closes the one at `at`."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for i in range(at, len(text)):
        ch = text[i]
        if ch in pairs:
            stack.append(pairs[ch])
        elif ch in ")]}":
            if not stack or stack.pop() != ch:
                return i + 1
            if not stack:
                return i + 1
    return len(text)


class Lambda:
    def __init__(self, start, captures, body_start, body_end):
        self.start = start
        self.captures = captures
        self.body_start = body_start
        self.body_end = body_end


def lambdas(text):
    """Every lambda expression: where it starts, its capture list, its body."""
    found = []
    for m in re.finditer(r"\[", text):
        at = m.start()
        if text.startswith("[[", at) or (at > 0 and text[at - 1] == "["):
            continue  # attribute
        before = text[:at].rstrip()
        if before:
            last = before[-1]
            if _ident(last):
                word = re.search(r"[A-Za-z_][A-Za-z_0-9]*$", before)
                if not word or word.group(0) not in KEYWORDS_BEFORE_LAMBDA:
                    continue  # subscript
            elif last in ")]":
                continue  # subscript
        close = matching(text, at)
        j = close
        while j < len(text) and text[j].isspace():
            j += 1
        if j < len(text) and text[j] == "(":
            j = matching(text, j)
        # specifiers and a trailing return type up to the body
        k = j
        while k < len(text) and text[k] not in "{;":
            if text[k] in "()[":
                k = matching(text, k)
                continue
            k += 1
        if k >= len(text) or text[k] != "{":
            continue
        between = text[j:k]
        if between.strip() and not re.match(
            r"^\s*(mutable|constexpr|consteval|noexcept(\s*\(.*\))?|\s|->.*)*$", between, re.S
        ):
            continue
        found.append(Lambda(at, text[at + 1 : close - 1].strip(), k, matching(text, k)))
    return found


def by_value(captures):
    """Whether a capture list holds anything but references and `this`."""
    for item in split_top(captures):
        item = item.strip()
        if not item or item == "this" or item.startswith("&"):
            continue
        return True
    return False


def split_top(text):
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return parts


CO_WORD = re.compile(r"\b(co_await|co_return|co_yield)\b")


def is_coroutine_body(text, lam, all_lambdas):
    inner = [
        (o.body_start, o.body_end)
        for o in all_lambdas
        if o is not lam and lam.body_start < o.start < lam.body_end
    ]
    for m in CO_WORD.finditer(text, lam.body_start, lam.body_end):
        if not any(s <= m.start() < e for s, e in inner):
            return True
    return False


def nested_in_lambda(lam, all_lambdas, since):
    """Whether `lam` stands in the body of another lambda that begins after
    `since`: it is made when that one runs, not as a temporary of the
    expression."""
    return any(
        o is not lam and o.start > since and o.body_start < lam.start < o.body_end
        for o in all_lambdas
    )


def statement_end(text, at):
    """End of the expression that starts at `at`: the first ; or unmatched
    closing bracket."""
    depth = 0
    for i in range(at, len(text)):
        ch = text[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif ch == ";" and depth == 0:
            return i
    return len(text)


def loop_heads(text):
    """(start, end) of the parts of loop heads evaluated on every round."""
    for m in re.finditer(r"\b(while|for)\s*\(", text):
        open_at = m.end() - 1
        close = matching(text, open_at)
        if m.group(1) == "while":
            yield open_at, close
            continue
        head = text[open_at + 1 : close - 1]
        depth, semis = 0, []
        for i, ch in enumerate(head):
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                depth -= 1
            elif ch == ";" and depth == 0:
                semis.append(i)
        if len(semis) >= 1:  # a range-for's range is taken once
            yield open_at + 1 + semis[0], close


def check(source):
    """(line, rule) findings of one file's text."""
    text = strip(source)
    line_of = lambda at: text.count("\n", 0, at) + 1
    findings = []
    all_lambdas = lambdas(text)
    awaits = [
        (m.start(), statement_end(text, m.end())) for m in re.finditer(r"\bco_await\b", text)
    ]
    for lam in all_lambdas:
        if lam.captures and is_coroutine_body(text, lam, all_lambdas):
            findings.append((line_of(lam.start), "coroutine-capture"))
        elif by_value(lam.captures) and any(
            s < lam.start < e and not nested_in_lambda(lam, all_lambdas, s) for s, e in awaits
        ):
            findings.append((line_of(lam.start), "lambda-in-co_await"))
    for start, end in loop_heads(text):
        for m in re.finditer(r"\bco_await\b", text[start:end]):
            findings.append((line_of(start + m.start()), "co_await-in-loop"))
    return sorted(set(findings))


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root, dirs = argv[1], argv[2:]
    bad = 0
    for d in dirs:
        for folder, subdirs, files in os.walk(os.path.join(root, d)):
            subdirs[:] = sorted(s for s in subdirs if s not in ("node_modules", "build"))
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    source = f.read()
                lines = source.splitlines()
                for line, rule in check(source):
                    rel = os.path.relpath(path, root)
                    print(f"{rel}:{line}: {rule}: {lines[line - 1].strip()}")
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
