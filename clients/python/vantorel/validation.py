"""Requests checked against the protocol schema before they are sent, with the draft-04 keywords
the schema uses. The schema is read once: the copy installed beside the package, else the
repository's protocol/vantorel.schema.json, else the file $VANTOREL_SCHEMA names."""
from __future__ import annotations

import json
import os
import re
from functools import lru_cache
from typing import Callable, Dict, List, Mapping, Optional, Sequence

_HERE = os.path.dirname(os.path.abspath(__file__))
_PLACES = (os.path.join(_HERE, "vantorel.schema.json"),
           os.path.join(_HERE, "..", "..", "..", "protocol", "vantorel.schema.json"))

Schema = Mapping[str, object]


class RequestInvalid(ValueError):
    """A request that breaks the protocol schema; it was not sent."""

    def __init__(self, path: str, detail: str) -> None:
        super().__init__(f"not sent, the request breaks the protocol schema at {path or '/'}: {detail}")
        self.path = path
        self.detail = detail


def schema_file() -> str:
    places = ([os.environ["VANTOREL_SCHEMA"]] if os.environ.get("VANTOREL_SCHEMA") else []) + list(_PLACES)
    for place in places:
        if os.path.isfile(place):
            return os.path.normpath(place)
    raise FileNotFoundError("no protocol schema (vantorel.schema.json) beside the package or in " + ", ".join(places))


@lru_cache(maxsize=1)
def _definitions() -> Dict[str, Schema]:
    with open(schema_file(), encoding="utf-8") as f:
        document = json.load(f)
    definitions: Dict[str, Schema] = document["definitions"]
    return definitions


def check_request(request: Mapping[str, object]) -> None:
    """Raises RequestInvalid naming the first member that breaks the request's definition."""
    definitions = _definitions()
    command = request.get("cmd")
    name = f"{command}Request"
    if not isinstance(command, str) or name not in definitions:
        raise RequestInvalid("/cmd", f"{json.dumps(command)} is not a command")
    problem = _check(definitions[name], request, "")
    if problem is not None:
        raise RequestInvalid(*problem)


_TYPES: Dict[str, Callable[[object], bool]] = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),   # 5.0 is written 5.0: not an integer
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
}

Problem = Optional[tuple[str, str]]


def _same(a: object, b: object) -> bool:
    return type(a) is type(b) and a == b or (isinstance(a, (int, float)) and isinstance(b, (int, float))
                                              and not isinstance(a, bool) and not isinstance(b, bool) and a == b)


def _check(schema: Schema, value: object, path: str) -> Problem:
    if "$ref" in schema:
        return _check(_definitions()[str(schema["$ref"]).rsplit("/", 1)[1]], value, path)
    shown = json.dumps(value)[:80]
    kinds = schema.get("type")
    if kinds is not None:
        names = [kinds] if isinstance(kinds, str) else list(kinds)  # type: ignore[call-overload]
        if not any(_TYPES[k](value) for k in names):
            return path, f"{shown} does not fit: expected {' or '.join(names)}"
    enum = schema.get("enum")
    if isinstance(enum, list) and not any(_same(value, option) for option in enum):
        return path, f"{shown} does not fit: expected one of {json.dumps(enum)}"
    problem = _check_number(schema, value, path, shown) or _check_string(schema, value, path, shown)
    problem = problem or _check_array(schema, value, path) or _check_object(schema, value, path)
    return problem or _check_forms(schema, value, path, shown)


def _check_number(schema: Schema, value: object, path: str, shown: str) -> Problem:
    if not _TYPES["number"](value):
        return None
    number = float(value)  # type: ignore[arg-type]
    minimum, maximum = schema.get("minimum"), schema.get("maximum")
    if isinstance(minimum, (int, float)) and number < minimum:
        return path, f"{shown} is too small, must be >= {minimum}"
    if isinstance(maximum, (int, float)) and number > maximum:
        return path, f"{shown} is too big, must be <= {maximum}"
    return None


def _check_string(schema: Schema, value: object, path: str, shown: str) -> Problem:
    if not isinstance(value, str):
        return None
    pattern, longest = schema.get("pattern"), schema.get("maxLength")
    if isinstance(pattern, str) and re.search(pattern, value) is None:
        return path, f"{shown} does not fit the pattern {pattern}"
    if isinstance(longest, int) and len(value) > longest:
        return path, f"{shown} is longer than {longest} characters"
    return None


def _check_array(schema: Schema, value: object, path: str) -> Problem:
    if not isinstance(value, list):
        return None
    fewest = schema.get("minItems")
    if isinstance(fewest, int) and len(value) < fewest:
        return path, f"{len(value)} elements, at least {fewest} expected"
    items = schema.get("items")
    for index, element in enumerate(value):
        if isinstance(items, list):
            rule = items[index] if index < len(items) else schema.get("additionalItems")
        else:
            rule = items
        if isinstance(rule, dict):
            problem = _check(rule, element, f"{path}/{index}")
            if problem:
                return problem
    return None


def _check_object(schema: Schema, value: object, path: str) -> Problem:
    if not isinstance(value, dict):
        return None
    properties = schema.get("properties")
    properties = properties if isinstance(properties, dict) else {}
    required = schema.get("required")
    for name in required if isinstance(required, list) else []:
        if name not in value:
            return path, f"member {json.dumps(name)} is missing"
    largest = schema.get("maxProperties")
    if isinstance(largest, int) and len(value) > largest:
        return path, f"{len(value)} members, at most {largest}"
    others = schema.get("additionalProperties", True)
    for name, member in value.items():
        rule = properties.get(name)
        if rule is None:
            if others is False:
                return f"{path}/{name}", f"member {json.dumps(name)} is not part of this form"
            rule = others if isinstance(others, dict) else None
        if rule is not None:
            problem = _check(rule, member, f"{path}/{name}")
            if problem:
                return problem
    return None


def _check_forms(schema: Schema, value: object, path: str, shown: str) -> Problem:
    for part in _schemas(schema.get("allOf")):
        problem = _check(part, value, path)
        if problem:
            return problem
    for keyword in ("anyOf", "oneOf"):
        forms = _schemas(schema.get(keyword))
        if not forms:
            continue
        chosen = _discriminated(forms, value)
        if chosen is not None:
            forms = [chosen]
        problems = [_check(form, value, path) for form in forms]
        fitting = problems.count(None)
        if fitting == 0:
            return _narrowest(problems, path, shown)
        if keyword == "oneOf" and fitting > 1:
            return path, f"{shown} fits more than one form"
    negated = schema.get("not")
    if isinstance(negated, dict) and _check(negated, value, path) is None:
        return path, f"{shown} is a value this member cannot have"
    return None


def _discriminated(forms: Sequence[Schema], value: object) -> Optional[Schema]:
    """The one form whose member of a single allowed value (type, cmd, msg) the value names."""
    if not isinstance(value, dict):
        return None
    for form in forms:
        resolved = _definitions()[str(form["$ref"]).rsplit("/", 1)[1]] if "$ref" in form else form
        properties = resolved.get("properties")
        for name, rule in (properties.items() if isinstance(properties, dict) else []):
            allowed = rule.get("enum") if isinstance(rule, dict) else None
            if isinstance(allowed, list) and len(allowed) == 1 and value.get(name) == allowed[0] and isinstance(allowed[0], str):
                return resolved
    return None


def _schemas(value: object) -> Sequence[Schema]:
    return [v for v in value if isinstance(v, dict)] if isinstance(value, list) else []


def _narrowest(problems: List[Problem], path: str, shown: str) -> Problem:
    """Of the forms that all fail, the complaint from deepest inside the value says most."""
    found = [p for p in problems if p is not None]
    deepest = max(found, key=lambda p: p[0].count("/"))
    return deepest if deepest[0] != path else (path, f"{shown} fits none of the forms")
