"""The other side of crosscheck.phpt: Apache Avro's Python implementation.

Reads a JSON list of cases {"schema", "value", "php"} from standard input and prints, for
each, the bytes that Python writes for the value and what Python reads from the bytes that
PHP wrote. A record member the value lacks takes the field's default. Strings travel as {"$b": hex} and floating-point numbers as {"$f": hex of the
IEEE double}, so that bytes, NUL, NaN and negative zero survive JSON.

A case with "logical": true compares logical types: PHP's dates and times come as {"$t": ISO
8601}, decimals as {"$d": text}, intervals as {"$dur": [months, days, milliseconds]}, and what
Python reads is given in the form Mirvo's decode gives with DECODE_LOGICAL_TYPES. A case with a
"reader" schema is a resolution: Python reads PHP's bytes, written under "schema", into the
reader's schema.
"""
import datetime
import decimal
import io
import json
import struct
import sys
import warnings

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
    if isinstance(value, dict) and ("$t" in value or "$d" in value or "$dur" in value):
        return untag_logical(schema, value)
    if getattr(schema, "logical_type", None) in ("time-millis", "time-micros") and isinstance(value, int):
        unit = 1000 if schema.logical_type == "time-millis" else 1
        return (datetime.datetime.min + datetime.timedelta(microseconds=value * unit)).time()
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


EPOCH = datetime.datetime(1970, 1, 1)
UTC = datetime.timezone.utc


def local_logical(schema):
    """Python 1.11 does not know the local timestamps: it keeps them as plain longs, with
    the annotation among the properties."""
    name = schema.get_prop("logicalType") if hasattr(schema, "get_prop") else None
    return name if name in ("local-timestamp-millis", "local-timestamp-micros") else None


def untag_logical(schema, value):
    """PHP's DateTimeInterface ({"$t": ISO 8601 in its own time zone}), numeric string
    ({"$d"}) and DateInterval ({"$dur": [months, days, milliseconds]}) as Python's datums."""
    logical = getattr(schema, "logical_type", None) or local_logical(schema)
    if "$t" in value and logical in ("timestamp-millis", "timestamp-micros"):
        return datetime.datetime.fromisoformat(value["$t"])
    if "$t" in value and logical == "date":
        return datetime.datetime.fromisoformat(value["$t"]).date()
    if "$t" in value and logical in ("local-timestamp-millis", "local-timestamp-micros"):
        wall = datetime.datetime.fromisoformat(value["$t"]).replace(tzinfo=None)
        unit = 1000 if logical == "local-timestamp-millis" else 1
        return (wall - EPOCH) // datetime.timedelta(microseconds=unit)
    if "$d" in value and logical == "decimal":
        # Python writes the digits as the Decimal holds them: give them at the schema's scale.
        return decimal.Decimal(value["$d"]).quantize(decimal.Decimal(1).scaleb(-(schema.get_prop("scale") or 0)))
    if "$dur" in value and schema.type == "fixed" and schema.get_prop("logicalType") == "duration":
        return struct.pack("<III", *value["$dur"])
    raise NoFit()


def php_form(schema, datum):
    """Python's datum as Mirvo's decode gives it with DECODE_LOGICAL_TYPES under schema (the
    reader's), tagged: timestamps and dates as UTC ISO 8601, decimals as plain numeric
    strings, times as ints of their unit, numbers as the reader's type holds them (Python
    keeps the writer's int where the reader promotes it)."""
    t = schema.type
    if t == "union":
        # A float read into a union went to its double branch, or to a float branch that
        # holds it exactly: either way it is the double.
        if isinstance(datum, float):
            for branch in schema.schemas:
                if branch.type == "double":
                    return php_form(branch, datum)
        for branch in schema.schemas:
            # (A bool is an int to Python's validation.)
            if avro.io.validate(branch, datum) and (not isinstance(datum, bool) or branch.type == "boolean"):
                return php_form(branch, datum)
        # A date read into a timestamp stays a date, which the timestamp does not validate,
        # nor does a container holding one: the branch of the datum's kind.
        for branch in schema.schemas:
            if ((isinstance(datum, datetime.date) and (getattr(branch, "logical_type", None) or "").startswith("timestamp-"))
                    or (isinstance(datum, list) and branch.type == "array")
                    or (isinstance(datum, dict) and branch.type in ("map", "record"))):
                return php_form(branch, datum)
        raise NoFit()
    logical = getattr(schema, "logical_type", None) or local_logical(schema)
    if isinstance(datum, datetime.datetime):
        return {"$t": datum.astimezone(UTC).isoformat(timespec="microseconds")}
    if isinstance(datum, datetime.date):
        return {"$t": datum.isoformat() + "T00:00:00.000000+00:00"}
    if isinstance(datum, datetime.time):
        micros = ((datum.hour * 60 + datum.minute) * 60 + datum.second) * 1000000 + datum.microsecond
        return micros // 1000 if logical == "time-millis" else micros
    if isinstance(datum, decimal.Decimal):
        return {"$b": format(datum, "f").encode().hex()}
    if logical in ("local-timestamp-millis", "local-timestamp-micros") and isinstance(datum, int):
        unit = 1000 if logical == "local-timestamp-millis" else 1
        wall = EPOCH + datetime.timedelta(microseconds=datum * unit)
        return {"$t": wall.replace(tzinfo=UTC).isoformat(timespec="microseconds")}
    if t == "float":
        return tag(struct.unpack("<f", struct.pack("<f", datum))[0])
    if t == "double":
        return tag(float(datum))
    if t == "array":
        return [php_form(schema.items, v) for v in datum]
    if t == "map":
        return {k: php_form(schema.values, v) for k, v in datum.items()}
    if t in ("record", "error"):
        return {f.name: php_form(f.type, datum[f.name]) for f in schema.fields}
    return tag(datum)


def with_reader_aliases(writer, reader):
    """Python 1.11 matches record fields by name only: the reader's field aliases are applied
    to the writer's schema first, renaming its fields, as Java's reader does."""
    if isinstance(writer, list) and isinstance(reader, list):
        return [with_reader_aliases(w, r) for w, r in zip(writer, reader)] + writer[len(reader):]
    if not (isinstance(writer, dict) and isinstance(reader, dict)):
        return writer
    if writer.get("type") == "record" and reader.get("type") == "record":
        renamed = {a: f["name"] for f in reader["fields"] for a in f.get("aliases", [])}
        readers = {f["name"]: f for f in reader["fields"]}
        fields = []
        for f in writer["fields"]:
            name = renamed.get(f["name"], f["name"])
            inner = readers.get(name)
            fields.append(dict(f, name=name, type=with_reader_aliases(f["type"], inner["type"]) if inner else f["type"]))
        return dict(writer, fields=fields)
    for key in ("items", "values"):
        if key in writer and key in reader:
            return dict(writer, **{key: with_reader_aliases(writer[key], reader[key])})
    return writer


def run_resolution(case):
    """A writer/reader pair: what Python reads from PHP's bytes into the reader's schema."""
    writer = avro.schema.parse(json.dumps(with_reader_aliases(case["schema"], case["reader"])))
    reader = avro.schema.parse(json.dumps(case["reader"]))
    try:
        read = avro.io.DatumReader(writer, reader).read(avro.io.BinaryDecoder(io.BytesIO(bytes.fromhex(case["php"]))))
    except avro.errors.AvroException as e:
        return {"refused": "%s: %s" % (type(e).__name__, e)}
    return {"resolved": php_form(reader, read)}


def run(case):
    if "reader" in case:
        return run_resolution(case)
    if case.get("logical"):
        schema = avro.schema.parse(json.dumps(case["schema"]))
        out = io.BytesIO()
        avro.io.DatumWriter(schema).write(untag(schema, case["value"]), avro.io.BinaryEncoder(out))
        decoded = avro.io.DatumReader(schema).read(avro.io.BinaryDecoder(io.BytesIO(bytes.fromhex(case["php"]))))
        return {"bytes": out.getvalue().hex(), "decoded": php_form(schema, decoded)}
    return run_plain(case)


def run_plain(case):
    schema = avro.schema.parse(json.dumps(case["schema"]))
    out = io.BytesIO()
    avro.io.DatumWriter(schema).write(untag(schema, case["value"]), avro.io.BinaryEncoder(out))
    reader = avro.io.DatumReader(schema)
    decoded = reader.read(avro.io.BinaryDecoder(io.BytesIO(bytes.fromhex(case["php"]))))
    return {"bytes": out.getvalue().hex(), "decoded": tag(decoded)}


warnings.simplefilter("ignore")  # Python's notes on the logical types it does not know
results = []
for case in json.load(sys.stdin):
    try:
        results.append(run(case))
    except Exception as e:  # reported per case, so one bad case does not hide the others
        results.append({"error": "%s: %s" % (type(e).__name__, e)})
json.dump(results, sys.stdout)
