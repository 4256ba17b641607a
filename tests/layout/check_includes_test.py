#!/usr/bin/env python3
"""The layer check against small made-up trees: SQL in a back-end string literal
is refused with its file and line, SQL in core/ and mere words are not.
Usage: check_includes_test.py SOURCE_DIR
"""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(sys.argv[1]).resolve() / "tests" / "layout" / "check_includes.py"

CASES = [
    # (name, file, text, refused lines)
    ("statement in app", "app/people/x.cpp", 'int a;\nauto q = "DELETE FROM faces WHERE id = ?1";\n', ["app/people/x.cpp:2"]),
    ("statement after spaces", "app/shell/y.h", 'const char* s =\n    "  SELECT 1";\n', ["app/shell/y.h:2"]),
    ("raw string", "app/library/z.cpp", 'auto q = R"sql(UPDATE media SET x = 1)sql";\n', ["app/library/z.cpp:1"]),
    ("second literal on a line", "app/base/w.cpp", 'f("x", "INSERT INTO meta VALUES (1)");\n', ["app/base/w.cpp:1"]),
    ("statements live in core", "core/catalog_x.cpp", 'auto q = "SELECT id FROM media";\n', []),
    ("words are not statements", "app/media/v.cpp", 'log("select a folder"); log("UPDATES: 3");\n', []),
    ("keyword inside a text", "app/share/u.cpp", 'err("could not DELETE the file");\n', []),
    ("front end is not the back end", "app/ui/e2e/j.h", 'x = "PRAGMA user_version";\n', []),
]


def run(tree: pathlib.Path):
    r = subprocess.run([sys.executable, str(CHECK), str(tree)], capture_output=True, text=True)
    return r.returncode, r.stdout


def main():
    failures = []
    for name, rel, text, want in CASES:
        with tempfile.TemporaryDirectory() as d:
            tree = pathlib.Path(d)
            f = tree / rel
            f.parent.mkdir(parents=True)
            f.write_text(text)
            code, out = run(tree)
            got = [line.split(": SQL")[0] for line in out.splitlines() if ": SQL statement" in line]
            if got != want or code != (1 if want else 0):
                failures.append(f"{name}: exit {code}, refused {got}, want {want}\n{out}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(CASES) - len(failures)} of {len(CASES)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
