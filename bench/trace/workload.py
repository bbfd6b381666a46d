# A small but real program whose allocations the benchmark replays: parsing,
# formatting and reshaping data the way everyday scripts do.
import json
import re
import collections

records = []
for i in range(20000):
    records.append({"id": i, "name": "item-%d" % i, "tags": ["t%d" % (i % 17), "g%d" % (i % 5)],
                    "value": i * 3.25, "note": "x" * (i % 200)})
text = json.dumps(records)
parsed = json.loads(text)
by_tag = collections.defaultdict(list)
for r in parsed:
    for t in r["tags"]:
        by_tag[t].append(r["id"])
words = re.findall(r"[a-z]+-\d+", text)
counts = collections.Counter(w.split("-")[1][-1] for w in words)
lines = [",".join(str(v) for v in (r["id"], r["name"], r["value"])) for r in parsed]
del parsed, text
summary = {k: len(v) for k, v in by_tag.items()}
print(len(lines), len(words), sorted(counts.items())[:3], len(summary))
