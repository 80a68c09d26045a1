"""The other side of crosscheck.phpt: Apache Avro's Python implementation.

Reads a JSON list of cases {"schema", "value", "php"} from standard input and prints, for
each, the bytes that Python writes for the value and what Python reads from the bytes that
PHP wrote. A record member the value lacks takes the field's default. Strings travel as {"$b": hex} and floating-point numbers as {"$f": hex of the
IEEE double}, so that bytes, NUL, NaN and negative zero survive JSON.
"""
import io
import json
import struct
import sys

import avro.io
import avro.schema


class NoFit(Exception):
    pass


DEFAULTS = avro.io.DatumReader()


def tag(value):
    if isinstance(value, bool) or value is None or isinstance(value, int):
        return value
    if isinstance(value, float):
        return {"$f": struct.pack("<d", value).hex()}
    if isinstance(value, str):
        return {"$b": value.encode("utf-8").hex()}
    if isinstance(value, bytes):
        return {"$b": value.hex()}
    if isinstance(value, list):
        return [tag(v) for v in value]
    return {k: tag(v) for k, v in value.items()}


def untag(schema, value):
    """The Python datum for a tagged value under schema (for a union: its first branch
    that the value converts to and validates under, as Python's writer chooses)."""
    t = schema.type
    if t == "union":
        for branch in schema.schemas:
            try:
                datum = untag(branch, value)
            except NoFit:
                continue
            if avro.io.validate(branch, datum):
                return datum
        raise NoFit()
    if t == "null":
        if value is not None:
            raise NoFit()
        return None
    if t in ("boolean", "int", "long"):
        if isinstance(value, dict):
            raise NoFit()
        return value
    if t in ("float", "double"):
        if not isinstance(value, dict) or "$f" not in value:
            raise NoFit()
        return struct.unpack("<d", bytes.fromhex(value["$f"]))[0]
    if t in ("string", "enum", "bytes", "fixed"):
        if not isinstance(value, dict) or "$b" not in value:
            raise NoFit()
        raw = bytes.fromhex(value["$b"])
        return raw if t in ("bytes", "fixed") else raw.decode("utf-8")
    if t == "array":
        if not isinstance(value, list):
            raise NoFit()
        return [untag(schema.items, v) for v in value]
    if value == []:  # an empty PHP array is also an empty map or record
        value = {}
    if t == "map":
        if not isinstance(value, dict) or "$b" in value or "$f" in value:
            raise NoFit()
        return {k: untag(schema.values, v) for k, v in value.items()}
    if t in ("record", "error"):
        if not isinstance(value, dict) or "$b" in value or "$f" in value:
            raise NoFit()
        # A member the value lacks takes the field's default, as Python reads one.
        return {f.name: untag(f.type, value.get(f.name)) if f.name in value or not f.has_default
                else DEFAULTS._read_default_value(f.type, f.default) for f in schema.fields}
    raise NoFit()


def run(case):
    schema = avro.schema.parse(json.dumps(case["schema"]))
    out = io.BytesIO()
    avro.io.DatumWriter(schema).write(untag(schema, case["value"]), avro.io.BinaryEncoder(out))
    reader = avro.io.DatumReader(schema)
    decoded = reader.read(avro.io.BinaryDecoder(io.BytesIO(bytes.fromhex(case["php"]))))
    return {"bytes": out.getvalue().hex(), "decoded": tag(decoded)}


results = []
for case in json.load(sys.stdin):
    try:
        results.append(run(case))
    except Exception as e:  # reported per case, so one bad case does not hide the others
        results.append({"error": "%s: %s" % (type(e).__name__, e)})
json.dump(results, sys.stdout)
