#!/usr/bin/python3
"""The protocol schema against the draft-04 meta-schema with Debian's python3-jsonschema, and the
table of request cases against the schema: an independent validator must agree with the one
the engine's tools carry on every verdict."""
import json
import sys

import jsonschema


def main(schema_file, cases_file):
    with open(schema_file, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft4Validator.check_schema(schema)

    request_schema = dict(schema, anyOf=None)
    del request_schema["anyOf"]
    request_schema["$ref"] = "#/definitions/request"
    validator = jsonschema.Draft4Validator(request_schema)

    with open(cases_file, encoding="utf-8") as f:
        cases = json.load(f)
    wrong = [c["request"] for c in cases if validator.is_valid(c["request"]) != c["valid"]]
    for request in wrong:
        print("jsonschema disagrees with the table on", json.dumps(request))
    print(f"meta-schema: valid draft-04; {len(cases) - len(wrong)} of {len(cases)} request cases agree")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
