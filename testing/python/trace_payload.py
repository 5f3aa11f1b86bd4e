# The signed payload of a complete trace, built the way an agent builds it: the members each
# schema version signs, rendered in Python's sorted, compact, ASCII json.dumps form below major
# version 3 and in RFC 8785 from 3 on. Shared by the test agents that sign traces.
import json


def is_empty(v):
    return v is None or v == "" or v == [] or v == {}


def strip_empty(v):
    if isinstance(v, list):
        return [x for x in (strip_empty(x) for x in v) if not is_empty(x)]
    if isinstance(v, dict):
        return {k: x for k, x in ((k, strip_empty(x)) for k, x in v.items()) if not is_empty(x)}
    return v


def payload(t):
    version = t.get("trace_schema_version", "2.7.legacy")
    if version == "2.7.legacy":
        comps = []
        for c in t["components"]:
            obj = {k: c[k] for k in ("component_type", "event_type", "timestamp", "data")}
            if c.get("agent_id_hash") is not None:
                obj["agent_id_hash"] = c["agent_id_hash"]
            comps.append(strip_empty(obj))
        return {"components": comps, "trace_level": t["trace_level"]}
    comps = []
    for c in t["components"]:
        obj = {k: c[k] for k in ("component_type", "data", "event_type", "timestamp")}
        if version in ("2.7.9", "3.0.0"):
            own = c.get("agent_id_hash")
            obj["agent_id_hash"] = own if own is not None else t["agent_id_hash"]
        comps.append(obj)
    out = {k: t[k] for k in ("trace_id", "thought_id", "agent_id_hash", "started_at", "completed_at", "trace_level")}
    out["task_id"] = t.get("task_id")
    out["trace_schema_version"] = version
    out["components"] = comps
    profile = t.get("deployment_profile")
    if version in ("2.7.9", "3.0.0") and profile is not None:
        p = dict(profile)
        p.setdefault("deployment_region", None)
        out["deployment_profile"] = p
    return out


def python_dump(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def jcs(v):
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(jcs(k) + ":" + jcs(v[k]) for k in keys) + "}"
    if isinstance(v, list):
        return "[" + ",".join(jcs(x) for x in v) + "]"
    if isinstance(v, float):
        assert v == v and abs(v) < 1e21 and (v == 0 or abs(v) >= 1e-6), "keep to plain floats"
        return repr(v).removesuffix(".0")
    return json.dumps(v, ensure_ascii=False)


def message(t):
    """The bytes an agent signs for trace `t`."""
    p = payload(t)
    version = t.get("trace_schema_version", "2.7.legacy")
    major = version.split(".")[0] if "." in version else ""
    if major.isdigit() and int(major) >= 3:
        return jcs(p).encode("utf-8")
    return python_dump(p)
