#!/usr/bin/env python3
"""Reads every #include line of the back end and fails on one against the layer order,
and on SQL written outside core/.

Each folder may include only itself and the folders to its left:
core -> app/base -> app/config -> app/platform -> app/runtime -> app/media ->
app/engine -> app/library -> app/people -> app/enrich -> app/share -> app/shell.
app/main.cpp (the executable) may include the shell only.
Every statement lives in core/ behind a named Catalog method, so a string
literal under app/ that starts with an SQL statement keyword is refused, with
its file and line.
Usage: check_includes.py SOURCE_DIR
"""
import pathlib
import re
import sys

ORDER = ["core", "app/base", "app/config", "app/platform", "app/runtime", "app/media",
         "app/engine", "app/library", "app/people", "app/enrich", "app/share", "app/shell"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp", ".hpp", ".cc")
# A plain or raw string literal whose text starts with a statement keyword.
SQL_LITERAL = re.compile(r'(?:R"[^(\s"]*\(|(?<!\\)")\s*(SELECT|INSERT|UPDATE|DELETE|CREATE|PRAGMA)\b')


def layer_of(path: str):
    for i, folder in enumerate(ORDER):
        if path.startswith(folder + "/"):
            return i
    return None


def sources(root: pathlib.Path, folder: str):
    for f in sorted((root / folder).rglob("*")):
        if f.is_file() and f.suffix in SOURCE_SUFFIXES:
            yield f


def check(root: pathlib.Path):
    problems = []
    for folder in ORDER:
        for f in sources(root, folder):
            rel = f.relative_to(root).as_posix()
            own = layer_of(rel)
            for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                theirs = layer_of(target)
                if target.startswith("app/") and theirs is None:
                    problems.append(f"{rel}:{n}: includes {target}, which is in no layer folder "
                                    f"(app/ code lives in {', '.join(ORDER[1:])})")
                elif theirs is not None and theirs > own:
                    problems.append(f"{rel}:{n}: {ORDER[own]} may not include {target}: "
                                    f"{ORDER[theirs]} is to its right in {' -> '.join(ORDER)}")
    main = root / "app" / "main.cpp"
    if main.exists():
        for n, line in enumerate(main.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if m and not m.group(1).startswith("app/shell/"):
                problems.append(f"app/main.cpp:{n}: the executable includes only app/shell, not {m.group(1)}")
    return problems


def check_sql(root: pathlib.Path):
    problems = []
    for f in sources(root, "app"):
        rel = f.relative_to(root).as_posix()
        if rel.startswith("app/ui/"):
            continue  # the front end, not the back end
        for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
            m = SQL_LITERAL.search(line)
            if m:
                problems.append(f"{rel}:{n}: SQL statement ({m.group(1)}) outside core/: "
                                f"every statement belongs behind a named Catalog method")
    return problems


if __name__ == "__main__":
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = check(root)
    sql = check_sql(root)
    for p in found + sql:
        print(p)
    print(f"include order: {len(found)} problem(s)" if found else "include order: every include keeps the layer order")
    print(f"sql outside core: {len(sql)} problem(s)" if sql else "sql outside core: none under app/")
    sys.exit(1 if found or sql else 0)
