#!/usr/bin/env python3
"""Prints the README's benchmark table from what the last `make bench` wrote.
   bench/readme_table.py [bench/results/bench.json [bench/results/pages.json]]"""
import json
import sys

bench = json.load(open(sys.argv[1] if len(sys.argv) > 1 else "bench/results/bench.json"))
pages_path = sys.argv[2] if len(sys.argv) > 2 else "bench/results/pages.json"
peers = ["zavozi95", "malloc", "boost-shm", "boost-null", "mimalloc", "null"]
print("| workload | " + " | ".join(peers) + " | zavozi95 / boost-null | failed |")
print("|---|" + "---|" * (len(peers) + 2))
for row in bench["timings_ns_per_op"]:
    cells = ["%.1f" % row[p] if p in row else "" for p in peers]
    failed = ", ".join("%s %d" % (k, v) for k, v in row["failed"].items() if v) or "none"
    print("| %s | %s | %.2f | %s |" % (row["workload"][3:], " | ".join(cells), row["zavozi95"] / row["boost-null"], failed))
edge = bench.get("capacity_edge", {})
if edge.get("segments"):
    print("\nCapacity edge: the first allocation fails at %d segments (%d live blocks)." % (edge["segments"], edge["live_blocks"]))
for row in bench.get("page_blocks", []):
    print("Page block allocate+free, %s: %.0f ns." % (row["workload"][3:], row["zavozi95"]))
try:
    p = json.load(open(pages_path))
    print("One-page region (reserve, commit, alias, free): %.0f ns, %.2fx an mmap+munmap of a page." % (p["region_ns"], p["ratio"]))
except OSError:
    pass
print("\nTargets:")
for t in bench.get("targets", []):
    print("- %s: %.2f (target <= %.2f, %s)" % (t["workload"][3:], t["ratio"], t["target"], "met" if t["met"] else "not met"))
