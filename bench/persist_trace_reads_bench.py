# The Python side of the trace summary comparison that bench_persist_trace_reads drives:
#
#   persist_trace_reads_bench.py DSN PAGES CALLER
#
# (/usr/bin/python3, PYTHONPATH naming the built modules) builds an `Engine` on DSN and walks once
# to warm up. Then, per line read on stdin: "walk" walks the first PAGES pages of 100 with
# `Engine.list_trace_summaries` as CALLER (each next page from the previous page's next_cursor)
# and prints the seconds of the method calls; "threads" runs that walk on eight threads at once
# and prints the wall-clock seconds until the last ends. Only the calls are timed in "walk";
# reading the cursor out of each page's JSON is not.
import json
import sys
import threading
import time


def main(dsn, pages, caller):
    import dadur_persist

    engine = dadur_persist.Engine(dsn, "bench-node", replication_sweeper_enabled=False)

    def walk():
        cursor = None
        spent = 0.0
        items = 0
        for _ in range(pages):
            t0 = time.perf_counter()
            text = engine.list_trace_summaries("{}", cursor, 100, caller)
            spent += time.perf_counter() - t0
            page = json.loads(text)
            items += len(page["items"])
            cursor = json.dumps(page["next_cursor"])
        if items != pages * 100:
            sys.exit("walked %d summaries, expected %d" % (items, pages * 100))
        return spent

    def threads():
        workers = [threading.Thread(target=walk) for _ in range(8)]
        t0 = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return time.perf_counter() - t0

    walk()
    for line in sys.stdin:
        print(threads() if line.strip() == "threads" else walk(), flush=True)
    engine.close()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
