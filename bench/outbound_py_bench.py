"""The outbound queue's claim cycle from Python next to the same cycle in C++, in one run:

    outbound_py_bench.py BENCH_OUTBOUND [ROWS]

(/usr/bin/python3, PYTHONPATH naming the built modules). On an SQLite file it enqueues ROWS
rows (4000 by default, the C++ case's count) through `Engine.enqueue_outbound`, then times
`Engine.claim_pending_outbound` in batches of 32 with `Engine.mark_transport_delivered` for
each row, in rows per second. BENCH_OUTBOUND is the built `bench_outbound`; its SQLite case runs
the same cycle through the C++ `SqliteOutboundQueue` (counter `claim32_rows_per_s`). Prints both
rates (best of three alternating rounds) and their ratio next to the bound (70 %)."""
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

BOUND = 0.70
KEY_SQL = ("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
           "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           "scrub_timestamp, persist_row_hash) VALUES (?, 'AAAA', 'hybrid', 'node', 'ref', "
           "'2024-01-01T00:00:00Z', '{}', X'00', 'sig', ?, '2024-01-01T00:00:00Z', 'h')")


def python_rate(rows):
    import dadur_persist

    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("DADUR_DATA_DIR", tmp)
        path = os.path.join(tmp, "bench.db")
        engine = dadur_persist.Engine("sqlite:///" + path, "bench-node", replication_sweeper_enabled=False)
        with sqlite3.connect(path) as db:
            for key in ("node-a", "node-b"):
                db.execute(KEY_SQL, (key, key))
        envelope = b"e" * 1024
        for i in range(rows):
            engine.enqueue_outbound("node-a", "node-b", "Ping", "1.0.0", envelope,
                                    hashlib.sha256(str(i).encode()).digest(), 1024, False, 5, 3600,
                                    "2024-01-01T00:00:00Z")
        claimed = 0
        t0 = time.perf_counter()
        while True:
            batch = engine.claim_pending_outbound(32, 30, "bench")
            if not batch:
                break
            for row in batch:
                engine.mark_transport_delivered(row["queue_id"], "http")
            claimed += len(batch)
        spent = time.perf_counter() - t0
        engine.close()
        if claimed != rows:
            sys.exit("claimed %d rows, expected %d" % (claimed, rows))
        return claimed / spent


def cpp_rate(binary):
    out = subprocess.run([binary, "--benchmark_filter=BM_SqliteOutboundQueue", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    [case] = json.loads(out)["benchmarks"]
    return case["claim32_rows_per_s"]


def main(binary, rows, rounds=3):
    # Rounds alternate the two roads so both meet the same load on a shared machine; the best
    # round of each counts.
    py, cpp = 0.0, 0.0
    for _ in range(rounds):
        py = max(py, python_rate(rows))
        cpp = max(cpp, cpp_rate(binary))
    print("python claim32+delivered: %.0f rows/s" % py)
    print("c++    claim32+delivered: %.0f rows/s" % cpp)
    print("ratio %.2f (bound %.2f): %s" % (py / cpp, BOUND, "met" if py / cpp >= BOUND else "NOT met"))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 4000)
