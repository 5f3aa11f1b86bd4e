"""Trace batches written by Python's json module, and what the batch writer must make of them.

  batch_cases.py generate   prints a JSON list of cases: name, body (json.dumps text),
                            error (the expected refusal, or null) and written (the expected
                            rewritten batch as [key, value] pairs in member order)
  batch_cases.py check      reads {name: rewritten text} on stdin and compares each with the
                            expected form; prints the mismatches and exits 1 if there are any
"""
import datetime
import json
import sys

VERSIONS = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
COMPONENT_TYPES = ["observation", "context", "rationale", "conscience", "action",
                   "verb_second_pass", "llm_call", "deferral_routed"]
EVENT_TYPES = ["THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "ASPDMA_RESULT",
               "TSASPDMA_RESULT", "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT",
               "LLM_CALL", "ROUND_COMPLETE"]
SUPPORTED = '["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]'


def profile(region=True):
    p = {"agent_role": "assistant", "agent_template": "sage", "deployment_domain": "health",
         "deployment_type": "cloud", "deployment_trust_mode": "verified"}
    if region:
        p["deployment_region"] = "eu-west-1"
    return p


def component(i, n):
    ctype = COMPONENT_TYPES[(i + n) % len(COMPONENT_TYPES)]
    etype = EVENT_TYPES[(i * 3 + n) % len(EVENT_TYPES)]
    data = {"step": i, "score": 0.75, "text": "caf\u00e9 \u2603 \U0001F600 \"quoted\"\n", "nested": {"b": [1, 2.5, None, True],
            "a": {"deep": [[{"x": "y"}]]}}, "big": 123456789012345678901234567890}
    if etype == "LLM_CALL":
        data.update({"handler_name": "h", "service_name": "llm", "duration_ms": 12.5, "status": "ok",
                     "attempt_index": 0, "prompt_tokens": 100, "completion_tokens": 20})
    if etype == "ACTION_RESULT":
        data.update({"llm_calls": 3, "tokens_total": 1500, "cost_cents": 12})
    c = {"component_type": ctype, "event_type": etype,
         "timestamp": "2025-03-01T10:00:%02d.%03d+01:00" % (i, i * 7), "data": data}
    if i % 2:
        c["agent_id_hash"] = "agent-%d" % i
    if i == 3:
        c["component_type"] = "Observation"  # not a wire name: read and written as "unknown"
        c["extra"] = {"ignored": [1, 2]}
    return c


def trace(n, version, with_profile, region=True):
    t = {"trace_id": "trace-%d" % n, "thought_id": "th-%d" % n, "task_id": None if n % 2 else "task-%d" % n,
         "agent_id_hash": "a" * 16, "started_at": "2025-03-01T10:00:00.5Z", "completed_at": "2025-03-01 11:00:00+01:00",
         "trace_level": "detailed", "components": [component(i, n) for i in range(5)],
         "cohort_scope": ["federation", "self", "family"][n % 3], "signature": "c2lnbmF0dXJl",
         "signature_key_id": "agent-abcdefghij", "pqc_key_id": None, "unknown_member": [1, {"a": None}]}
    if version is not None:
        t["trace_schema_version"] = version
    if with_profile:
        t["deployment_profile"] = profile(region)
    if n % 3 == 1:
        t["cohort_target_id"] = "family-1"
        t["signature_ml_dsa_65"] = "bWxkc2E="
        t["pubkey_ml_dsa_65"] = "cHVi"
    return t


def batch(version, trace_version, with_profile, events=2, region=True, metadata=True):
    b = {"events": [{"trace": trace(n, trace_version, with_profile, region), "trace_level": "generic",
                     "event_type": "complete_trace", "note": "x"} for n in range(events)],
         "batch_timestamp": "2025-03-01 11:00:00.25 +01:00", "consent_timestamp": "2025-03-01T09:00:00Z",
         "trace_level": "full_traces"}
    if version is not None:
        b["trace_schema_version"] = version
    if metadata:
        b["correlation_metadata"] = {"user_latitude": "52.1", "user_longitude": None, "agent_role": "assistant"}
    return b


def cases():
    out = []
    for version in VERSIONS + [None]:
        for with_profile in (True, False):
            name = "batch %s, profile %s" % (version or "unnamed", "present" if with_profile else "absent")
            b = batch(version, version, with_profile)
            error = None
            if version == "2.7.9" and not with_profile:
                error = "missing required field: deployment_profile"
            out.append((name, b, error))
    out.append(("profile without region", batch("2.7.9", "2.7.9", True, region=False), None))
    out.append(("no metadata", batch("3.0.0", None, False, metadata=False), None))
    out.append(("2.7.9 trace in a 2.7.0 batch", batch("2.7.0", "2.7.9", False), "missing required field: deployment_profile"))
    out.append(("unknown batch version", batch("2.8.0", "2.7.0", True), 'unsupported trace_schema_version: "2.8.0"; supported = ' + SUPPORTED))
    out.append(("empty version", batch("", "2.7.0", True), 'unsupported trace_schema_version: ""; supported = ' + SUPPORTED))
    out.append(("no events", batch("2.7.0", "2.7.0", True, events=0), "missing required field: events"))
    return out


def utc_text(text):
    d = datetime.datetime.fromisoformat(text.replace(" +", "+")).astimezone(datetime.timezone.utc)
    s = d.strftime("%Y-%m-%dT%H:%M:%S")
    if d.microsecond:
        s += ".%03d" % (d.microsecond // 1000) if d.microsecond % 1000 == 0 else ".%06d" % d.microsecond
    return s + "Z"


def pairs(obj):
    """A JSON value with every object as a list of [key, value] pairs, keeping member order."""
    if isinstance(obj, dict):
        return [[k, pairs(v)] for k, v in obj.items()]
    if isinstance(obj, list):
        return [pairs(v) for v in obj]
    return obj


def sorted_value(obj):
    if isinstance(obj, dict):
        return {k: sorted_value(obj[k]) for k in sorted(obj)}
    if isinstance(obj, list):
        return [sorted_value(v) for v in obj]
    return obj


def expected_component(c):
    out = {"component_type": c["component_type"] if c["component_type"] in COMPONENT_TYPES else "unknown",
           "event_type": c["event_type"] if c["event_type"] in EVENT_TYPES else "UNKNOWN",
           "timestamp": c["timestamp"], "data": sorted_value(c["data"])}
    if c.get("agent_id_hash") is not None:
        out["agent_id_hash"] = c["agent_id_hash"]
    return out


def expected_trace(t):
    out = {}
    for key in ["trace_id", "thought_id", "task_id", "agent_id_hash", "started_at", "completed_at", "trace_level",
                "trace_schema_version", "components", "deployment_profile", "cohort_scope", "cohort_target_id",
                "signature", "signature_key_id", "signature_ml_dsa_65", "pubkey_ml_dsa_65", "pqc_key_id"]:
        value = t.get(key)
        if key == "trace_schema_version" and value is None:
            value = "2.7.legacy"
        if key == "cohort_scope" and value == "federation":
            continue
        if value is None:
            continue
        if key == "components":
            value = [expected_component(c) for c in value]
        if key == "deployment_profile":
            value = {k: value.get(k) for k in ["agent_role", "agent_template", "deployment_domain", "deployment_type",
                                                "deployment_region", "deployment_trust_mode"]}
        out[key] = value
    return out


def expected_batch(b):
    out = {"events": [{"event_type": "complete_trace", "trace": expected_trace(e["trace"]), "trace_level": e["trace_level"]}
                      for e in b["events"]],
           "batch_timestamp": utc_text(b["batch_timestamp"]), "consent_timestamp": utc_text(b["consent_timestamp"]),
           "trace_level": b["trace_level"], "trace_schema_version": b.get("trace_schema_version", "2.7.legacy")}
    meta = b.get("correlation_metadata")
    if meta is not None:
        out["correlation_metadata"] = {k: meta[k] for k in ["deployment_region", "deployment_type", "agent_role",
                                                             "agent_template", "user_location", "user_timezone",
                                                             "user_latitude", "user_longitude"] if meta.get(k) is not None}
    return out


def main():
    all_cases = cases()
    if sys.argv[1] == "generate":
        print(json.dumps([{"name": name, "body": json.dumps(b), "error": error} for name, b, error in all_cases]))
        return 0
    written = json.loads(sys.stdin.read())
    failures = 0
    for name, b, error in all_cases:
        if error is not None:
            continue
        got = pairs(json.loads(written[name], object_pairs_hook=dict))
        want = pairs(expected_batch(b))
        if got != want:
            failures += 1
            print("%s:\n  got  %s\n  want %s" % (name, json.dumps(got)[:2000], json.dumps(want)[:2000]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
