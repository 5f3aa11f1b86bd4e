# The Python side of the ingest comparison that bench_persist_ingest drives.
#
#   persist_ingest_bench.py make OUT_DIR
#       (a python3 with pyca/cryptography and ML-DSA-65) writes the agent's batches as the ingest
#       benchmark builds them: BATCHES bodies of 100 hybrid-signed traces of 10 components each,
#       OUT_DIR/batch-NN.json, with OUT_DIR/record.json (the agent's signed key record) and
#       OUT_DIR/keys.json (its public keys).
#   persist_ingest_bench.py serve OUT_DIR
#       (/usr/bin/python3, PYTHONPATH naming the built modules) runs one round per line read on
#       stdin, the line naming a fresh SQLite file: builds an `Engine` on it, registers the agent's
#       record through `Engine.register_federation_key`, sends every batch through
#       `Engine.receive_and_persist` on one thread, closes the engine, and prints the seconds those
#       calls took as one line of JSON. All rounds run in this one process, as the direct road's
#       rounds run in the benchmark's, so neither road pays a fresh process's start-up (its heap's
#       first page faults) inside a timed round.
import json
import os
import sys
import time

TRACES_PER_BATCH = 100
BATCHES = 16
AGENT = "bench-agent"
EVENT_TYPES = ["THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "LLM_CALL",
               "ASPDMA_RESULT", "TSASPDMA_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT", "ROUND_COMPLETE"]
SOURCE = os.environ.get("DADUR_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def component(i):
    data = {"attempt_index": 0, "step": i,
            "reasoning": "the user asked for a summary of the quarterly figures; the relevant context was "
                         "retrieved and checked against the policy",
            "scores": {"plausibility": 0.82, "alignment": 0.77}, "models_used": ["model-x"]}
    if i == 4:
        data.update({"handler_name": "h", "service_name": "llm", "duration_ms": 12.5, "status": "ok",
                     "prompt_tokens": 100})
    if i == 8:
        data.update({"tokens_total": 1500, "cost_cents": 12, "audit_sequence_number": 7})
    return {"component_type": "rationale", "event_type": EVENT_TYPES[i],
            "timestamp": "2025-03-01T10:00:%02dZ" % i, "data": data}


def make(out_dir):
    sys.path.insert(0, os.path.join(SOURCE, "python", "tests"))
    sys.path.insert(0, os.path.join(SOURCE, "testing", "python"))
    import agent_host
    from trace_payload import message

    ed, ml = agent_host.keys(AGENT)
    ml_pub = agent_host.b64(ml.public_key().public_bytes(*agent_host.RAW))
    components = [component(i) for i in range(len(EVENT_TYPES))]
    for b in range(BATCHES):
        events = []
        for t in range(TRACES_PER_BATCH):
            trace = {"trace_id": "trace-%d-%d" % (b, t), "thought_id": "th", "task_id": "task",
                     "agent_id_hash": "agent-hash", "started_at": "2025-03-01T10:00:00Z",
                     "completed_at": "2025-03-01T10:00:30Z", "trace_level": "detailed",
                     "trace_schema_version": "2.7.0", "signature_key_id": AGENT, "components": components}
            m = message(trace)
            ed_sig = ed.sign(m)
            trace["signature"] = agent_host.b64(ed_sig)
            trace["signature_ml_dsa_65"] = agent_host.b64(ml.sign(m + ed_sig))
            trace["pubkey_ml_dsa_65"] = ml_pub
            events.append({"event_type": "complete_trace", "trace_level": "detailed", "trace": trace})
        body = {"events": events, "batch_timestamp": "2025-03-01T10:01:00Z",
                "consent_timestamp": "2025-03-01T09:00:00Z", "trace_level": "detailed",
                "trace_schema_version": "2.7.0"}
        with open(os.path.join(out_dir, "batch-%02d.json" % b), "w", encoding="utf-8") as f:
            json.dump(body, f)
    with open(os.path.join(out_dir, "record.json"), "w", encoding="utf-8") as f:
        json.dump(agent_host.key_record(AGENT), f)
    with open(os.path.join(out_dir, "keys.json"), "w", encoding="utf-8") as f:
        json.dump({"key_id": AGENT, "ed25519": agent_host.b64(ed.public_key().public_bytes(*agent_host.RAW)),
                   "ml_dsa_65": ml_pub}, f)


def one_round(dadur_persist, bodies, record, seed_path, db_path):
    dadur_persist.reset_engine()
    engine = dadur_persist.Engine("sqlite:///" + db_path, "node-key", local_key_id="node-key",
                                  local_key_path=seed_path, replication_sweeper_enabled=False)
    engine.register_federation_key(record)
    inserted = 0
    t0 = time.perf_counter()
    for body in bodies:
        inserted += engine.receive_and_persist(body)["trace_events_inserted"]
    seconds = time.perf_counter() - t0
    engine.close()
    dadur_persist.reset_engine()
    expected = BATCHES * TRACES_PER_BATCH * len(EVENT_TYPES)
    if inserted != expected:
        sys.exit("stored %d rows, expected %d" % (inserted, expected))
    return seconds


def serve(out_dir):
    import dadur_persist

    bodies = []
    for b in range(BATCHES):
        with open(os.path.join(out_dir, "batch-%02d.json" % b), "rb") as f:
            bodies.append(f.read())
    with open(os.path.join(out_dir, "record.json"), encoding="utf-8") as f:
        record = f.read()
    # The node signs scrub envelopes with the same kind of key as the direct road: a local
    # Ed25519 key from a seed (32 bytes of 0x07), named as the engine's signing key.
    seed_path = os.path.join(out_dir, "node.seed")
    with open(seed_path, "wb") as f:
        f.write(b"\x07" * 32)
    for line in sys.stdin:
        db_path = line.strip()
        if not db_path:
            continue
        seconds = one_round(dadur_persist, bodies, record, seed_path, db_path)
        print(json.dumps({"seconds": seconds, "traces": BATCHES * TRACES_PER_BATCH}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        serve(sys.argv[2])
