#!/usr/bin/env python3
"""Writes the queries of a Grafana dashboard as a Prometheus rule file, so that
`promtool check rules` parses every one of them.

usage: grafana_rules.py DASHBOARD.json OUT.yml

Grafana's own variables are given fixed values first ($__rate_interval a range,
$job and $instance label values); exits 1 when the dashboard holds no query or a
panel without a data source.
"""
import json
import sys

FILLS = {"$__rate_interval": "1m", "$job": "qiro", "$instance": ".*"}


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        dashboard = json.load(f)
    rules = []
    for panel in dashboard.get("panels", []):
        if "datasource" not in panel:
            print(f"panel {panel.get('title')!r} names no data source", file=sys.stderr)
            return 1
        for target in panel.get("targets", []):
            expr = target["expr"]
            for name, value in FILLS.items():
                expr = expr.replace(name, value)
            rules.append((panel["title"], expr))
    if not rules:
        print("the dashboard holds no query", file=sys.stderr)
        return 1
    with open(sys.argv[2], "w") as out:
        out.write("groups:\n  - name: grafana\n    rules:\n")
        for i, (title, expr) in enumerate(rules):
            out.write(f"      - record: grafana:panel_{i}\n        # {title}\n")
            out.write(f"        expr: {json.dumps(expr)}\n")
    print(f"{len(rules)} queries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
