#!/usr/bin/env python3
"""Good and bad shapes for coroutine_traps.py: each snippet with the rules it
must be refused for (none for the good ones)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coroutine_traps  # noqa: E402

CASES = [
    # a lambda temporary inside co_await
    ("auto r = co_await run_blocking([client, url] { return client.send(url); });",
     ["lambda-in-co_await"]),
    ("auto r = co_await run_blocking([=] { return f(); });", ["lambda-in-co_await"]),
    ("auto r = co_await run_blocking(\n    [s = std::move(s)]() mutable { return g(s); });",
     ["lambda-in-co_await"]),
    ("co_await spawn_on(ex, wrap([*this] { run(); }));", ["lambda-in-co_await"]),
    ("auto r = co_await run_blocking([&path] { return hash(path); });", []),
    ("auto r = co_await run_blocking([&, this] { return step(); });", []),
    ("auto job = [client, url] { return client.send(url); };\n"
     "auto r = co_await run_blocking(std::move(job));", []),
    # a lambda made inside the temporary's body is no temporary of the co_await
    ("co_return co_await initiate([&pool](auto h) {\n"
     "  pool.post([h = std::move(h)]() mutable { h(); });\n});", []),
    # captures in coroutine lambdas
    ("co_spawn(ex, [this]() -> Task<void> { co_await tick(); }, detached);",
     ["coroutine-capture"]),
    ("auto f = [&state](int n) -> Task<int> {\n  co_return n + state;\n};",
     ["coroutine-capture"]),
    ("co_spawn(ex, [](Impl* self) -> Task<void> { co_await self->tick(); }(this), detached);", []),
    # a coroutine lambda inside a plain one: only the inner one is a coroutine
    ("auto outer = [x] {\n  return [](int y) -> Task<int> { co_return y; };\n};", []),
    # co_await in a loop head
    ("while (auto item = co_await rx.recv()) use(*item);", ["co_await-in-loop"]),
    ("do {\n  step();\n} while (co_await more());", ["co_await-in-loop"]),
    ("for (int i = 0; co_await ready(i); ++i) {}", ["co_await-in-loop"]),
    ("for (auto it = begin(); it != end(); co_await next(it)) {}", ["co_await-in-loop"]),
    ("for (auto& ended : readers) co_await ended.recv();", []),
    ("for (auto x : co_await all()) use(x);", []),
    ("for (;;) {\n  auto item = co_await rx.recv();\n  if (!item) break;\n}", []),
    # what only looks like a shape
    ("// while (co_await rx.recv()) is what we avoid\nint a = 1;", []),
    ('log("while (co_await x) [v] { co_return; }");', []),
    ('auto s = R"(co_await run_blocking([v] { }))";', []),
    ("values[i] = co_await next();\nauto [a, b] = co_await pair();", []),
]


def main():
    failed = 0
    for snippet, expected in CASES:
        got = [rule for _, rule in coroutine_traps.check(snippet)]
        if got != expected:
            failed += 1
            print(f"FAIL: expected {expected}, got {got}:\n{snippet}\n")
    print(f"{len(CASES) - failed} of {len(CASES)} cases hold")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
