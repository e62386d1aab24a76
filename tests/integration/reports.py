"""Reading what the program sent to a stand-in error-reporting service."""

from __future__ import annotations

import json


def envelope_events(body: bytes) -> list[dict]:
    """The event items of one envelope: a header line, then item header and payload pairs."""
    lines = body.split(b"\n")
    events, i = [], 1
    while i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        header = json.loads(lines[i])
        length = header.get("length")
        if length is not None:
            start = sum(len(line) + 1 for line in lines[:i + 1])
            payload = body[start:start + length]
            i += 1 + payload.count(b"\n") + 1
        else:
            payload = lines[i + 1]
            i += 2
        if header.get("type") == "event":
            events.append(json.loads(payload))
    return events


def events(requests) -> list[dict]:
    """Every event of every recorded request, in order."""
    return [e for r in requests for e in envelope_events(r.body)]


def message(event: dict) -> str:
    """The reported error's message: the last exception value of the chain."""
    return event["exception"]["values"][-1]["value"]


def messages(requests) -> list[str]:
    return [message(e) for e in events(requests)]


def dsn(port: int, key: str = "0123456789abcdef0123456789abcdef") -> str:
    return f"http://{key}@127.0.0.1:{port}/1"
