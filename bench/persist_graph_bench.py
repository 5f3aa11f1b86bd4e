# The Python side of the graph listing comparison that bench_persist_graph drives:
#
#   persist_graph_bench.py DSN PAGES
#
# (/usr/bin/python3, PYTHONPATH naming the built modules) builds an `Engine` on DSN, walks once
# to warm up, then for each line read on stdin walks the first PAGES pages of 100 of scope LOCAL
# with `Engine.kavrigraph_query_nodes` (each next page from the previous page's next_cursor) and
# prints the seconds of the method calls as one line. Only the calls are timed; reading the
# cursor out of each page's JSON is not. The benchmark alternates these rounds with its own, so
# both roads meet the same load on a shared machine.
import json
import sys
import time


def main(dsn, pages):
    import dadur_persist

    engine = dadur_persist.Engine(dsn, "bench-node", replication_sweeper_enabled=False)
    flt = '{"scope":"LOCAL"}'

    def walk():
        cursor = None
        spent = 0.0
        items = 0
        for _ in range(pages):
            t0 = time.perf_counter()
            text = engine.kavrigraph_query_nodes(flt, cursor, 100)
            spent += time.perf_counter() - t0
            page = json.loads(text)
            items += len(page["items"])
            cursor = json.dumps(page["next_cursor"])
        if items != pages * 100:
            sys.exit("walked %d nodes, expected %d" % (items, pages * 100))
        return spent

    walk()
    for _ in sys.stdin:
        print(walk(), flush=True)
    engine.close()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
