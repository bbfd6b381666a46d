#!/usr/bin/env python3
"""Prints the benchmark table of docs/benchmarks.md from what the last `make bench` wrote.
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
    r, m = p["region_ns"], p["region_over_mmap"]
    print("One-page region (reserve, commit, alias, free): %.0f ns before, %.0f ns with recycling off, %.0f ns with every"
          " switch on; %.2fx, %.2fx and %.2fx an mmap+munmap of a page (%.0f ns)."
          % (r["before"], r["recycling_off"], r["after"], m["before"], m["recycling_off"], m["after"], p["mmap_ns"]))
    g = p["grow_churn_ns"]
    print("Churn of 64 B with one live block, HEAP_ATTR_GROW alone: %.0f ns per alloc+free before, %s%.0f ns after."
          % (g["before"], "%.0f ns with recycling as first built (whole zeroing, the device keeps), " % g["plain_keeping"]
             if "plain_keeping" in g else "", g["after"]))
    b, c = p["page_block_ns"], p["page_block_crowded_over_none"]
    print("Page block allocate+free, none / %d live: before %.0f / %.0f ns (%.2fx), lazy descriptors %.0f / %.0f ns"
          " (%.2fx), every switch on %.0f / %.0f ns (%.2fx)."
          % (b["live"], b["none"]["before"], b["crowded"]["before"], c["before"], b["none"]["lazy"],
             b["crowded"]["lazy"], c["lazy"], b["none"]["after"], b["crowded"]["after"], c["after"]))
    if "region_beside_owners_ns" in p:
        o = p["region_beside_owners_ns"]
        print("One-page region beside %d and %d other live owners: %.0f and %.0f ns with recycling off, %.0f and %.0f ns"
              " with every switch on." % (o["owners"][0], o["owners"][1], o["recycling_off"][0], o["recycling_off"][1],
                                          o["after"][0], o["after"][1]))
    k = p["keep_last_churn_ns"]
    print("Churn of 64 B with one live block, HEAP_ATTR_KEEP_LAST, test library: %.1f ns per alloc+free with the"
          " attach step called, %.1f ns with it skipped." % (k["before"], k["after"]))
except OSError:
    pass
print("\nTargets:")
for t in bench.get("targets", []):
    print("- %s: %.2f (target <= %.2f, %s)" % (t["workload"][3:], t["ratio"], t["target"], "met" if t["met"] else "not met"))
