#!/usr/bin/env python3
"""Whole runs of ddb against sqlite3 and DuckDB doing the same logical work on the same data.

For every workload and scale the script writes a database file for ddb and, from the same rows,
CSV files and the SQL that both peers run: sqlite3 through its shell, DuckDB through its npm
package on the machine's Node.js, with all threads. Runs alternate ddb, sqlite3, DuckDB, ddb,
... and the table shows the median wall time and peak memory of each (of the one run with
--repeats 1), ddb's time as a share of each peer's, and the size of the input file. The
outputs of the first round are compared relation by relation, rows and order, and any
difference fails the run.

    bench/e2e.py [--scales "10000 100000"] [--repeats 3] [--only path,many] [--ddb PATH]
                 [--peers sqlite,duckdb] [--sqlite-max 1000000]

The environment variables SCALES, REPEATS, ONLY, DDB, PEERS, SQLITE_MAX, OUT and TIMEOUT set the
same things; arguments win. A scale is the number of input rows of a workload's main relation,
or of all its relations together. sqlite3 takes minutes at 10^7 rows: --sqlite-max skips it
above that scale. DuckDB's package is installed into bench/node/ on first use.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GNUTIME = "/usr/bin/time"
NODE_DIR = os.path.join(ROOT, "bench", "node")  # the bench's own npm folder, git-ignored
DUCKDB_PACKAGE = "@duckdb/node-api@1.5.6-r.1"
DUCKDB_RUNNER = os.path.join(ROOT, "bench", "duckdb_run.js")
PEERS = ("sqlite", "duckdb")


class Database:
    """Rules and relations of one generated database, with the SQL that mirrors each rule."""

    def __init__(self):
        self.rules = []  # (rule line, head name, head terms, INSERT ... SELECT)
        self.relations = []  # (name, header, data lines "a,b,c")
        self.counted = []  # relations whose rows the table reports

    def relation(self, name, header, lines):
        self.relations.append((name, header, lines))

    def rule(self, line, sql):
        head = line.split("<-", 1)[0]
        name, terms = head.split("(", 1)
        self.rules.append((line, name, terms.rstrip(")").split(","), sql))

    def outputs(self):
        """The relations in the order ddb writes them, each with the header it must carry.

        A rule whose head names an existing relation replaces that relation's header with its
        own terms; a head that names none makes a new relation at the end."""
        order = [[name, list(header), len(header)] for name, header, _ in self.relations]
        for _, name, terms, _ in self.rules:
            found = [entry for entry in order if entry[0] == name]
            for entry in found:
                entry[1] = list(terms)
            if not found:
                order.append([name, list(terms), len(terms)])
        return [(name, header) for name, header, _ in order]


def cellid(letter, value, width):
    # Fixed-width ids keep a row's joined cells unique to the row, so the final order has no
    # ties and two programs that sort correctly must write the same sequence.
    return f"{letter}{value:0{width}d}"


def width_for(n):
    return max(7, len(str(n)))


def identity(n):
    """No rules: one relation with about a fifth of its rows repeated, shuffled."""
    rng = random.Random(1001)
    w = width_for(n)
    distinct = n - n // 5
    lines = [
        f"{cellid('a', rng.randrange(n), w)},{cellid('b', rng.randrange(n), w)},{cellid('c', i, w)}"
        for i in range(distinct)
    ]
    lines += [lines[rng.randrange(distinct)] for _ in range(n - distinct)]
    rng.shuffle(lines)
    db = Database()
    db.relation("t", ["a", "b", "c"], lines)
    db.counted = ["t"]
    return db


def path(n):
    """gp(X,Z)<-p(X,Y),p(Y,Z) on a random graph of n/4 nodes and n edges."""
    rng = random.Random(2002)
    w = width_for(n)
    nodes = max(1, n // 4)
    lines = [
        f"{cellid('n', rng.randrange(nodes), w)},{cellid('n', rng.randrange(nodes), w)}"
        for _ in range(n)
    ]
    db = Database()
    db.relation("p", ["src", "dst"], lines)
    db.rule("gp(X,Z)<-p(X,Y),p(Y,Z)", "SELECT a.c0, b.c1 FROM p a JOIN p b ON b.c0 = a.c1")
    db.counted = ["gp"]
    return db


COLOURS = ["'red'", "'green'", "'blue'", "'black'", "'white'"]


def selection(n):
    """A quoted constant with a numeric comparison, and a number constant, on one relation."""
    rng = random.Random(3003)
    w = width_for(n)
    ids = list(range(n))
    rng.shuffle(ids)
    lines = [f"{cellid('i', i, w)},{rng.choice(COLOURS)},{rng.randrange(1000)}" for i in ids]
    db = Database()
    db.relation("item", ["id", "colour", "qty"], lines)
    db.rule(
        "big(X,N)<-item(X,'red',N),N>500",
        "SELECT c0, c2 FROM item WHERE c1 = '''red''' AND CAST(c2 AS INTEGER) > 500",
    )
    db.rule("seven(X,C)<-item(X,C,7)", "SELECT c0, c1 FROM item WHERE c2 = '7'")
    db.counted = ["big", "seven"]
    return db


def union(n):
    """Three atoms, an equality that tests and a comparison of two columns; the head names a
    relation that the file already holds, so the result is merged into it."""
    rng = random.Random(4004)
    w = width_for(n)
    depts = max(1, n // 10)
    dept_of = [rng.randrange(depts) for _ in range(n)]
    members = [[] for _ in range(depts)]
    for e, d in enumerate(dept_of):
        members[d].append(e)
    order = list(range(n))
    rng.shuffle(order)
    emp = [
        f"{cellid('e', e, w)},{cellid('d', dept_of[e], w)},{rng.randrange(1000, 10000)}"
        for e in order
    ]
    dept = []
    for d in range(depts):
        # Most managers work in the department they lead; the equality drops the others.
        inside = members[d] and rng.random() < 0.7
        boss = rng.choice(members[d]) if inside else rng.randrange(n)
        region = cellid("r", rng.randrange(100), 3)
        dept.append(f"{cellid('d', d, w)},{cellid('e', boss, w)},{region}")
    rich = [
        f"{cellid('e', rng.randrange(n), w)},{cellid('r', rng.randrange(100), 3)}"
        for _ in range(max(1, n // 10))
    ]
    db = Database()
    db.relation("emp", ["id", "dept", "salary"], emp)
    db.relation("dept", ["id", "manager", "region"], dept)
    db.relation("rich", ["emp", "region"], rich)
    db.rule(
        "rich(E,R)<-emp(E,D,S),dept(D,M,R),emp(M,D2,T),D2=D,S>T",
        "SELECT e.c0, d.c2 FROM emp e JOIN dept d ON d.c0 = e.c1 JOIN emp m ON m.c0 = d.c1"
        " WHERE m.c1 = e.c1 AND CAST(e.c2 AS INTEGER) > CAST(m.c2 AS INTEGER)",
    )
    db.counted = ["rich"]
    return db


def many(n):
    """200 two-atom rules over ten relations of n/10 rows each; every head gets two rules, so
    the second of each pair merges into the relation that the first made."""
    rng = random.Random(5005)
    w = width_for(n)
    m = max(1, n // 10)
    db = Database()
    for r in range(10):
        # Values drawn from n: each rule derives about m*m/n = n/100 rows, 2n in all.
        lines = [
            f"{cellid('v', rng.randrange(n), w)},{cellid('v', rng.randrange(n), w)}"
            for _ in range(m)
        ]
        db.relation(f"r{r}", ["x", "y"], lines)
    heads = []
    for j in range(200):
        a, b = rng.randrange(10), rng.randrange(10)
        head = f"h{j // 2}"
        db.rule(
            f"{head}(X,Z)<-r{a}(X,Y),r{b}(Y,Z)",
            f"SELECT a.c0, b.c1 FROM r{a} a JOIN r{b} b ON b.c0 = a.c1",
        )
        if head not in heads:
            heads.append(head)
    db.counted = heads
    return db


def filters(n):
    """r(A,C)<-e(A,B),f(B,C),g(C,D,W),D=A,W>=50: three relations of n/3 edges over n/12 nodes,
    so each join step multiplies the rows by about four; half of g's edges close a path of e
    and f back to its start, which the test D=A keeps, and W>=50 keeps half of g."""
    rng = random.Random(6006)
    w = width_for(n)
    m = max(1, n // 3)
    nodes = max(1, m // 4)
    e = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(m)]
    f = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(m)]
    out_f = [[] for _ in range(nodes)]
    for b, c in f:
        out_f[b].append(c)
    g = []
    for _ in range(m):
        a, b = e[rng.randrange(m)]
        if out_f[b] and rng.random() < 0.5:
            g.append((rng.choice(out_f[b]), a))
        else:
            g.append((rng.randrange(nodes), rng.randrange(nodes)))
    node = lambda v: cellid("n", v, w)
    db = Database()
    db.relation("e", ["src", "dst"], [f"{node(a)},{node(b)}" for a, b in e])
    db.relation("f", ["src", "dst"], [f"{node(b)},{node(c)}" for b, c in f])
    db.relation("g", ["src", "dst", "w"], [f"{node(c)},{node(d)},{rng.randrange(100)}" for c, d in g])
    db.rule(
        "r(A,C)<-e(A,B),f(B,C),g(C,D,W),D=A,W>=50",
        "SELECT e.c0, f.c1 FROM e JOIN f ON f.c0 = e.c1 JOIN g ON g.c0 = f.c1"
        " WHERE g.c1 = e.c0 AND CAST(g.c2 AS INTEGER) >= 50",
    )
    db.counted = ["r"]
    return db


WORKLOADS = {
    "identity": identity,
    "path": path,
    "selection": selection,
    "union": union,
    "many": many,
    "filters": filters,
}


def write_ddb(db, path_):
    with open(path_, "w", encoding="ascii", newline="\n") as f:
        for line, _, _, _ in db.rules:
            f.write(line + "\n")
        f.write("\n")
        for name, header, lines in db.relations:
            f.write(f"{name}({','.join(header)})\n")
            if lines:
                f.write("\n".join(lines))
                f.write("\n")
            f.write("\n")


def columns(k):
    return ", ".join(f"c{c} TEXT" for c in range(k))


def write_peers(db, folder, outdirs):
    """The CSV files, the sqlite3 script and the DuckDB job; returns the paths of the last two.

    Both peers run the same statements; only loading the CSV files and writing each output
    relation are said in each one's own way. Every cell is TEXT, so the comparisons that ddb
    makes on integers are written with CAST."""
    sql = [".bail on"]
    duck = []
    made = set()

    def create(name, width):
        # A relation named twice, or both in the file and by a rule's head, is one table.
        if name in made:
            return
        statement = f"CREATE TABLE {name}({columns(width)});"
        sql.append(statement)
        duck.append(statement)
        made.add(name)

    for name, header, lines in db.relations:
        csv = os.path.join(folder, f"{name}.csv")
        with open(csv, "w", encoding="ascii", newline="\n") as f:
            if lines:
                f.write("\n".join(lines))
                f.write("\n")
        create(name, len(header))
        sql.append(f".import --csv {csv} {name}")
        # The quote character is said outright: sniffing finds the apostrophes of 'red'.
        duck.append(f"COPY {name} FROM '{csv}' (FORMAT csv, HEADER false, DELIMITER ',', "
                    "QUOTE '\"', ESCAPE '\"');")
    for _, name, terms, select in db.rules:
        create(name, len(terms))
        sql.append(f"INSERT INTO {name} {select};")
        duck.append(f"INSERT INTO {name} {select};")
    sql += [".mode list", ".separator ,"]
    for name, header in db.outputs():
        cells = ", ".join(f"c{c}" for c in range(len(header)))
        key = " || ".join(f"c{c}" for c in range(len(header))) or "''"
        select = f"SELECT DISTINCT {cells} FROM {name} ORDER BY {key}"
        sql.append(f".output {os.path.join(outdirs['sqlite'], name + '.txt')}")
        sql.append(f"{select};")
        target = os.path.join(outdirs["duckdb"], name + ".txt")
        duck.append(f"COPY ({select}) TO '{target}' (FORMAT csv, HEADER false, DELIMITER ',');")
    sql.append(".output stdout")
    script = os.path.join(folder, "run.sql")
    with open(script, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(sql) + "\n")
    job = os.path.join(folder, "duckdb.json")
    with open(job, "w", encoding="ascii", newline="\n") as f:
        json.dump({"statements": duck}, f, indent=1)
    return script, job


def timed(cmd, stdin_path, timeout):
    """Runs cmd under GNU time; returns (wall seconds, peak KiB, exit code, stderr tail).

    The wall time is taken here for its millisecond resolution; GNU time's %e is printed with
    centiseconds only, too coarse for the small scales."""
    # What the runs before this one wrote goes to the disk first: left in the page cache, it
    # would be written out during this run, and a program that syncs its output (as ddb does)
    # would wait for the other programs' outputs too (300 MB left unwritten took ddb's
    # selection at 10^6 from 0.39-0.41 s to 0.58-0.60 s in two runs of three).
    os.sync()
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            # A session of its own, so that a timeout ends the measured program and not only
            # the time process that waits for it.
            proc = subprocess.Popen(
                [GNUTIME, "-f", "%e %M", "-o", tf.name] + cmd,
                stdin=stdin,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                start_new_session=True,
            )
            try:
                _, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
                return None, None, "timeout", f"still running after {timeout:.0f} s"
            wall = time.perf_counter() - start
        finally:
            if stdin_path:
                stdin.close()
        fields = tf.read().split()
        peak = int(fields[-1]) if fields and fields[-1].isdigit() else 0
        tail = err.decode("latin-1").strip()[-400:]
        return wall, peak, proc.returncode, tail


def check(db, ddb_out, peer_dir, peer):
    """Compares ddb's output file with the rules it was given and, relation by relation, with
    what the peer wrote. Returns (problems, ddb row counts, peer row counts)."""
    problems = []
    ddb_rows, peer_rows = {}, {}
    with open(ddb_out, "rb") as f:
        lines = iter(f)

        def nextline():
            line = next(lines, None)
            return None if line is None else line.rstrip(b"\n").decode("latin-1")

        for rule, _, _, _ in db.rules:
            got = nextline()
            if got != rule:
                problems.append(f"rule line: want {rule!r}, got {got!r}")
        if (got := nextline()) != "":
            problems.append(f"end of the rules: want an empty line, got {got!r}")
        for name, header in db.outputs():
            want_first = f"{name}({','.join(header)})"
            got = nextline()
            if got != want_first:
                problems.append(f"{name}: first line: want {want_first!r}, got {got!r}")
            count, theirs_count, differ, ended = 0, 0, None, False
            with open(os.path.join(peer_dir, name + ".txt"), "rb") as sf:
                for theirs in sf:
                    theirs_count += 1
                    if ended:
                        continue
                    ours = nextline()
                    if ours is None or ours == "":
                        ended = True
                        differ = differ or f"ddb ends after {count} rows, {peer} has more"
                        continue
                    count += 1
                    theirs = theirs.rstrip(b"\n").decode("latin-1")
                    if differ is None and ours != theirs:
                        differ = f"row {count}: ddb {ours!r}, {peer} {theirs!r}"
            if not ended:
                while (ours := nextline()) not in (None, ""):
                    count += 1
                    differ = differ or f"row {count}: ddb {ours!r}, {peer} has no more rows"
            peer_rows[name] = theirs_count
            ddb_rows[name] = count
            if differ:
                problems.append(f"{name}: {differ}")
        if (extra := nextline()) is not None:
            problems.append(f"unexpected text after the last relation: {extra!r}")
    return problems, ddb_rows, peer_rows


def apt_install(packages):
    prefix = []
    if os.geteuid() != 0:
        if shutil.which("sudo") is None:
            sys.exit(f"missing {' '.join(packages)}; install them (apt-get) or run as root")
        prefix = ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    print(f"installing {' '.join(packages)} with apt-get", flush=True)
    subprocess.run(prefix + ["apt-get", "update", "-q"], check=True, env=env)
    subprocess.run(prefix + ["apt-get", "install", "-y", "-q"] + packages, check=True, env=env)


def ensure_tools(peers):
    wanted = {"time": lambda: os.access(GNUTIME, os.X_OK)}
    if "sqlite" in peers:
        wanted["sqlite3"] = lambda: shutil.which("sqlite3") is not None
    if "duckdb" in peers:
        wanted["nodejs"] = lambda: shutil.which("node") is not None
        wanted["npm"] = lambda: shutil.which("npm") is not None
    missing = [package for package, there in wanted.items() if not there()]
    if missing:
        apt_install(missing)
        if any(not wanted[package]() for package in missing):
            sys.exit(f"apt-get ran, but some of {' '.join(missing)} is still missing")
    if "duckdb" in peers and not os.path.isdir(
        os.path.join(NODE_DIR, "node_modules", *DUCKDB_PACKAGE.rsplit("@", 1)[0].split("/"))
    ):
        # Into the bench's own folder, so that nothing outside the work tree changes.
        os.makedirs(NODE_DIR, exist_ok=True)
        print(f"installing {DUCKDB_PACKAGE} into {NODE_DIR} with npm", flush=True)
        subprocess.run(
            ["npm", "install", "--prefix", NODE_DIR, "--no-audit", "--no-fund", DUCKDB_PACKAGE],
            check=True,
        )


def versions(peers):
    found = []
    if "sqlite" in peers:
        out = subprocess.run(["sqlite3", "--version"], capture_output=True, text=True)
        found.append(f"sqlite3 {(out.stdout.split() or ['?'])[0]}")
    if "duckdb" in peers:
        out = subprocess.run(
            ["node", DUCKDB_RUNNER, NODE_DIR, "--version"], capture_output=True, text=True
        )
        found.append(f"DuckDB {out.stdout.strip() or '?'} on Node.js "
                     f"{subprocess.run(['node', '--version'], capture_output=True, text=True).stdout.strip()}")
    return "; ".join(found) or "no peers"


def num(value, fmt):
    return "-" if value is None else format(value, fmt)


def median(values):
    return statistics.median(values) if values else None


def ratio(ours, theirs):
    return ours / theirs if ours is not None and theirs else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scales", default=os.environ.get("SCALES", "10000 100000 1000000"))
    parser.add_argument("--repeats", type=int, default=int(os.environ.get("REPEATS", "3")))
    parser.add_argument("--only", default=os.environ.get("ONLY", ",".join(WORKLOADS)))
    parser.add_argument("--ddb", default=os.environ.get("DDB", os.path.join(ROOT, "build", "ddb")))
    parser.add_argument("--peers", default=os.environ.get("PEERS", ",".join(PEERS)))
    parser.add_argument("--sqlite-max", type=float, default=float(os.environ.get("SQLITE_MAX", "0")),
                        help="skip sqlite3 at scales above this; 0: never skip")
    out = os.path.join(ROOT, "bench", "out", "e2e")
    parser.add_argument("--out", default=os.environ.get("OUT", out))
    parser.add_argument("--timeout", type=float, default=float(os.environ.get("TIMEOUT", "1800")))
    args = parser.parse_args()

    scales = [int(float(s)) for s in args.scales.replace(",", " ").split()]
    names = [w.strip() for w in args.only.split(",") if w.strip()]
    unknown = [w for w in names if w not in WORKLOADS]
    peers = [p.strip() for p in args.peers.split(",") if p.strip()]
    strange = [p for p in peers if p not in PEERS]
    if unknown or strange or not scales or args.repeats < 1:
        sys.exit(f"bad choice: workloads {unknown}, peers {strange}, scales {scales}, "
                 f"repeats {args.repeats}")
    if not os.access(args.ddb, os.X_OK):
        sys.exit(f"{args.ddb} is not an executable; build it first (make build)")
    ensure_tools(peers)

    runs = "one run each" if args.repeats == 1 else f"median of {args.repeats} alternating runs"
    print(f"ddb: {args.ddb}; {versions(peers)}; {os.cpu_count()} cpus; {runs}; "
          f"times in s; memory in MiB (peak RSS; DuckDB's includes Node.js)")
    print("in = size of ddb's input file; x sqlite, x duckdb = ddb's time / the peer's; "
          "rows = data rows of the derived relations after de-duplication (identity: of the one "
          "relation)")
    head = (f"{'workload':<10} {'scale':>8} {'in MiB':>7} {'ddb s':>8} {'sqlite s':>9} "
            f"{'duckdb s':>9} {'x sqlite':>8} {'x duckdb':>8} {'ddb MiB':>8} {'sqlite MiB':>10} "
            f"{'duckdb MiB':>10} {'rows':>9}  check")
    print(head)
    print("-" * len(head), flush=True)

    failed = False
    began = time.perf_counter()
    for name in names:
        for n in scales:
            folder = os.path.join(args.out, f"{name}-{n}")
            outdirs = {peer: os.path.join(folder, peer) for peer in PEERS}
            for outdir in outdirs.values():
                os.makedirs(outdir, exist_ok=True)
            db = WORKLOADS[name](n)
            db_in = os.path.join(folder, "in.db")
            db_out = os.path.join(folder, "ddb.out.db")
            write_ddb(db, db_in)
            script, job = write_peers(db, folder, outdirs)
            # The rows live in the files now; the check needs only names and headers.
            db.relations = [(rel, header, None) for rel, header, _ in db.relations]
            sides = ["ddb"] + [
                p for p in peers if not (p == "sqlite" and args.sqlite_max and n > args.sqlite_max)
            ]

            runs = {side: [] for side in sides}
            status = "ok"
            ours = "-"
            for rep in range(args.repeats):
                for side in sides:
                    if side == "ddb":
                        if os.path.exists(db_out):
                            os.remove(db_out)
                        result = timed([args.ddb, db_in, db_out], None, args.timeout)
                    elif side == "sqlite":
                        result = timed(["sqlite3", "-batch", ":memory:"], script, args.timeout)
                    else:
                        result = timed(["node", DUCKDB_RUNNER, NODE_DIR, job], None, args.timeout)
                    wall, peak, rc, tail = result
                    if rc != 0:
                        status = f"{side} FAILED ({rc}): {tail}"
                        break
                    runs[side].append((wall, peak))
                if status != "ok":
                    break
                if rep > 0:
                    continue
                for peer in sides[1:]:
                    problems, ddb_rows, peer_rows = check(db, db_out, outdirs[peer], peer)
                    ours = sum(ddb_rows.get(r, 0) for r in db.counted)
                    every = set(ddb_rows) | set(peer_rows)
                    wrong = [r for r in every if ddb_rows.get(r) != peer_rows.get(r)]
                    if wrong:
                        status = f"MISMATCH in row counts with {peer}: " + ", ".join(
                            f"{r} ddb {ddb_rows.get(r)} {peer} {peer_rows.get(r)}"
                            for r in wrong[:5]
                        )
                    elif problems:
                        status = f"MISMATCH in rows or order with {peer}"
                    for p in problems[:10]:
                        print(f"  {name} {n}: {p}", flush=True)
                if status != "ok":
                    break

            wall = {s: median([w for w, _ in runs.get(s, [])]) for s in ("ddb",) + PEERS}
            mem = {s: median([m / 1024 for _, m in runs.get(s, [])]) for s in ("ddb",) + PEERS}
            size = os.path.getsize(db_in) / 2**20
            print(f"{name:<10} {n:>8} {size:>7.1f} {num(wall['ddb'], '.3f'):>8} "
                  f"{num(wall['sqlite'], '.3f'):>9} {num(wall['duckdb'], '.3f'):>9} "
                  f"{num(ratio(wall['ddb'], wall['sqlite']), '.3f'):>8} "
                  f"{num(ratio(wall['ddb'], wall['duckdb']), '.3f'):>8} "
                  f"{num(mem['ddb'], '.1f'):>8} {num(mem['sqlite'], '.1f'):>10} "
                  f"{num(mem['duckdb'], '.1f'):>10} {ours:>9}  {status}", flush=True)
            if status != "ok":
                failed = True
    print(f"total {time.perf_counter() - began:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
