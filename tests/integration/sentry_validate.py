#!/usr/bin/python3
"""Checks error events against the service's event schema.

Usage: sentry_validate.py SCHEMA FILE...

Each FILE holds one event per line (JSON), or, with a name ending in
.envelope, one envelope whose event items are checked. Besides the schema,
event_id must be 32 lowercase hexadecimal digits (the schema's "uuid"
format is not enforced by draft-07 validators). Prints one line per fault
and exits with status 1 when there was any, 0 otherwise.
"""

import json
import re
import sys

import jsonschema

EVENT_ID = re.compile(r"[0-9a-f]{32}")


def events_of_envelope(text):
    lines = text.split("\n")
    i = 1
    while i + 1 < len(lines):
        item = json.loads(lines[i])
        if item.get("type") == "event":
            yield json.loads(lines[i + 1])
        i += 2


def events_of(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if path.endswith(".envelope"):
        yield from events_of_envelope(text)
        return
    for line in text.splitlines():
        if line.strip():
            yield json.loads(line)


def leaves(error):
    """The innermost reasons of an error ("not valid under any of the given
    schemas" says nothing by itself)."""
    if not error.context:
        yield error
        return
    for sub in error.context:
        yield from leaves(sub)


def faults(validator, event):
    for error in validator.iter_errors(event):
        for leaf in leaves(error):
            yield "%s: %s" % ("/".join(str(p) for p in leaf.absolute_path), leaf.message)
    if not isinstance(event.get("event_id"), str) or not EVENT_ID.fullmatch(event["event_id"]):
        yield "event_id: %r is not 32 lowercase hexadecimal digits" % (event.get("event_id"),)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft7Validator(schema)
    count = 0
    bad = 0
    for path in argv[2:]:
        for n, event in enumerate(events_of(path), 1):
            count += 1
            for fault in faults(validator, event):
                bad += 1
                print("%s, event %d: %s" % (path, n, fault))
    print("%d events checked, %d faults" % (count, bad))
    return 1 if bad or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
