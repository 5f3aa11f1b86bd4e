# The Python side of the signed-attestation comparison that bench_persist_signing drives:
#
#   persist_signing_bench.py DSN DATA_DIR CALLS
#
# (/usr/bin/python3, PYTHONPATH naming the built modules) builds an `Engine` on DSN with a hybrid
# local signer whose seeds it writes under DATA_DIR, registers the engine's own federation key,
# waits for its ML-DSA-65 half, emits one attestation and prints, as one JSON line, what the
# direct road needs: the key id, the envelope's RFC 8785 bytes (base64) and both signatures. Then
# for each line read on stdin it calls `verify_signed_attestation` CALLS times and prints the
# seconds of those calls.
import base64
import json
import os
import sys
import time


def main(dsn, data_dir, calls):
    import dadur_persist

    ed, pq = os.path.join(data_dir, "local.seed"), os.path.join(data_dir, "local.pqc")
    with open(ed, "wb") as f:
        f.write(bytes(range(32)))
    with open(pq, "wb") as f:
        f.write(bytes(range(100, 132)))
    e = dadur_persist.Engine(dsn, "bench-node", local_key_id="bench-node", local_key_path=ed,
                             local_pqc_key_id="bench-node-pqc", local_pqc_key_path=pq, replication_sweeper_enabled=False)
    key_id = e.register_self_federation_key("steward", "bench")
    for _ in range(200):
        if "pqc_completed_at" in json.loads(e.lookup_public_key(key_id)):
            break
        time.sleep(0.05)
    envelope = {"dimension": "self:bench:v1", "score": 0.5}
    att_id = e.emit_attestation(json.dumps({"attestation_type": "scores", "attestation_envelope": envelope}))
    [row] = [r for r in json.loads(e.list_attestations_by(key_id)) if r["attestation_id"] == att_id]
    assert "scrub_signature_pqc" in row, "attestation without its ML-DSA-65 half"
    text = json.dumps({"attestation": row})
    assert e.verify_signed_attestation(text, "strict")["outcome"] == "hybrid_verified"
    canonical = e.canonicalize_envelope(json.dumps(row["attestation_envelope"]))
    print(json.dumps({"key_id": row["scrub_key_id"], "canonical_b64": base64.b64encode(canonical).decode(),
                      "ed": row["scrub_signature_classical"], "pq": row["scrub_signature_pqc"]}), flush=True)
    for _ in sys.stdin:
        t0 = time.perf_counter()
        for _ in range(calls):
            e.verify_signed_attestation(text, "strict")
        print(time.perf_counter() - t0, flush=True)
    e.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
