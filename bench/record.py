#!/usr/bin/env python3
"""Records the output of one benchmark or soak run in the dated results files:

    bench/record.py --kind bench|soak --command "scripts/bench --quick" --output FILE

appends the run to docs/results/YYYY-MM-DD-KIND.md (today's date in UTC; the newest run of
the day first) and writes docs/results/README.md again, the index of those files, newest
first. The figures are the run's own output, copied as it stands; nothing else writes
them, so no page is edited by hand when a run changes a figure.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KINDS = {"bench": "Benchmark", "soak": "Load and fault suite", "cluster": "Cluster"}
FILE_NAME = re.compile(r"^(\d{4}-\d{2}-\d{2})-(bench|soak|cluster)\.md$")


def git(*args):
    """The text git prints for \\p args in the checkout, or "" where git cannot tell."""
    try:
        out = subprocess.run(
            ["git", "-C", str(ROOT), *args], capture_output=True, text=True, check=True
        )
    except (OSError, subprocess.CalledProcessError):
        return ""
    return out.stdout.strip()


def revision():
    """The commit the run measured, marked when the worktree had changes of its own."""
    commit = git("log", "-1", "--format=%h")
    if not commit:
        return "an unknown commit"
    subject = git("log", "-1", "--format=%s")
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return f'commit {commit} ("{subject}")' + (", with uncommitted changes" if dirty else "")


def run_entry(command, output, when, status):
    """The section of one run: when, what, on which commit and machine, then its output."""
    lines = [
        f"## {when:%H:%M:%S} UTC: `{command}`",
        "",
        f"On {revision()}; {os.cpu_count()} CPUs; exit status {status}.",
        "",
        "```",
        output.strip("\n"),
        "```",
        "",
    ]
    return "\n".join(lines)


def add_run(results, kind, entry, day):
    """Puts \\p entry first among the runs of \\p day's file of \\p kind; returns the path."""
    path = results / f"{day}-{kind}.md"
    title = f"# {KINDS[kind]} runs of {day}\n\n"
    body = path.read_text() if path.exists() else title
    if not body.startswith("# "):
        body = title + body
    head, sep, rest = body.partition("\n## ")
    # The title (and any words under it) stay on top; the new run goes before the others.
    text = head.rstrip("\n") + "\n\n" + entry + ("\n## " + rest if sep else "")
    path.write_text(text)
    return path


def write_index(results):
    """Writes README.md of \\p results: the latest file of each kind, then all, newest first."""
    files = sorted(
        (m.group(1), m.group(2), p.name)
        for p in results.iterdir()
        if (m := FILE_NAME.match(p.name))
    )
    files.reverse()
    lines = [
        "# Results of runs",
        "",
        "Written by `scripts/bench --record`, `scripts/soak --record` and `scripts/cluster bench|faults`;",
        "each file holds the runs of one day, as the tool printed them.",
        "",
        '<a id="latest"></a>',
        "",
    ]
    for kind, label in KINDS.items():
        latest = next((name for _, k, name in files if k == kind), None)
        lines.append(f"- Latest {label.lower()} run: " + (f"[{latest}]({latest})" if latest else "none yet"))
    lines += ["", "| date | kind | runs |", "|---|---|---|"]
    for day, kind, name in files:
        runs = sum(1 for line in (results / name).read_text().splitlines() if line.startswith("## "))
        lines.append(f"| {day} | [{KINDS[kind].lower()}]({name}) | {runs} |")
    (results / "README.md").write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--index-only", action="store_true",
                        help="only rewrite the index of --results (after a tool wrote its file)")
    parser.add_argument("--kind", choices=sorted(KINDS))
    parser.add_argument("--command", help="the command line that made the output")
    parser.add_argument("--output", type=Path, help="file holding the run's output")
    parser.add_argument("--status", type=int, default=0, help="the run's exit status")
    parser.add_argument("--results", type=Path, default=ROOT / "docs" / "results")
    parser.add_argument("--now", help="the run's time, ISO 8601 in UTC (default: now)")
    args = parser.parse_args()
    if args.index_only:
        write_index(args.results)
        return 0
    if not (args.kind and args.command and args.output):
        parser.error("--kind, --command and --output are required")
    when = (
        datetime.datetime.fromisoformat(args.now)
        if args.now
        else datetime.datetime.now(datetime.timezone.utc)
    )
    output = args.output.read_text(errors="replace")
    if not output.strip():
        print("record: the run printed nothing; nothing recorded", file=sys.stderr)
        return 1
    args.results.mkdir(parents=True, exist_ok=True)
    entry = run_entry(args.command, output, when, args.status)
    path = add_run(args.results, args.kind, entry, f"{when:%Y-%m-%d}")
    write_index(args.results)
    try:
        shown = path.relative_to(ROOT)
    except ValueError:
        shown = path
    print(f"record: wrote {shown}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
