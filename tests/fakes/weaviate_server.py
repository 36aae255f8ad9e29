"""A Weaviate server on 127.0.0.1 for the Weaviate store's tests: the v1 REST
routes the store uses (schema, batch objects, object delete) and a GraphQL
endpoint that parses every query with graphql-core and answers Get (with
nearVector, limit and where) and Aggregate (meta count) from memory.

Like the real server: a class name must match ^[A-Z][_0-9A-Za-z]*$, a
property name ^[_A-Za-z][_0-9A-Za-z]*$;
creating an existing class answers 422; properties unknown to the class are
added on insert with the type of their first value (auto-schema: text,
number, boolean); a where filter whose value member is not the one of its
property's type answers 200 with a GraphQL error and null data for the class,
in the server's words; the vectors of a class share one length; the
distance is cosine (1 - cosine similarity); a query that does not parse, or
selects a property the class lacks, answers 200 with GraphQL "errors".

Requests are recorded and served one at a time (recorded_json_server.py).
"""
from __future__ import annotations

import json
import math
import re
import uuid

import graphql
from graphql.utilities import value_from_ast_untyped

from recorded_json_server import serve

CLASS_NAME = re.compile(r"^[A-Z][_0-9A-Za-z]*$")
PROPERTY_NAME = re.compile(r"^[_A-Za-z][_0-9A-Za-z]*$")
CLASSES: dict[str, dict] = {}   # name -> {"properties": {name: type}, "objects": {id: {...}}, "width": int | None}
VALUE_MEMBERS = ("valueString", "valueText", "valueInt", "valueNumber", "valueBoolean")
# The value members each property type takes (valueString is text's older name).
MEMBERS_OF_TYPE = {"text": ("valueText", "valueString"), "int": ("valueInt",), "number": ("valueNumber",),
                   "boolean": ("valueBoolean",)}


class FilterRefused(ValueError):
    """A where filter the server refuses before searching."""


def auto_type(value) -> str:
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    return "text"


def failed(message: str) -> dict:
    return {"errors": [{"message": message}]}


def create_class(body: dict) -> tuple[int, object]:
    name = body.get("class", "")
    if not CLASS_NAME.match(name):
        return 422, {"error": [{"message": f"'{name}' is not a valid class name"}]}
    if name in CLASSES:
        return 422, {"error": [{"message": f'class name "{name}" already exists'}]}
    if body.get("vectorizer") != "none":
        return 422, {"error": [{"message": "this fake serves vectorizer none only"}]}
    properties = {p["name"]: p["dataType"][0] for p in body.get("properties", [])}
    CLASSES[name] = {"properties": properties, "objects": {}, "width": None}
    return 200, body


def insert(objects: list[dict]) -> tuple[int, object]:
    entries = []
    for item in objects:
        entry = dict(item)
        problem = None
        known = CLASSES.get(item.get("class"))
        vector = item.get("vector")
        try:
            object_id = str(uuid.UUID(item.get("id", "")))
        except ValueError:
            problem = f"id {item.get('id')!r} is not a uuid"
        if known is None:
            problem = f"class {item.get('class')!r} does not exist"
        elif not isinstance(vector, list) or not all(isinstance(v, (int, float)) for v in vector):
            problem = "vector must be a list of numbers"
        elif not all(PROPERTY_NAME.match(name) for name in item.get("properties", {})):
            problem = "property names must match /[_A-Za-z][_0-9A-Za-z]*/"
        elif known["width"] not in (None, len(vector)):
            problem = f"new node has a vector with length {len(vector)}. Existing nodes have vectors with length {known['width']}"
        if problem is None:
            known["width"] = len(vector)
            for property_name, value in item.get("properties", {}).items():
                known["properties"].setdefault(property_name, auto_type(value))
            known["objects"][object_id] = {"id": object_id, "properties": item.get("properties", {}), "vector": vector}
            entry["result"] = {"status": "SUCCESS"}
        else:
            entry["result"] = {"errors": {"error": [{"message": problem}]}, "status": "FAILED"}
        entries.append(entry)
    return 200, entries


def value_member(condition: dict) -> str:
    members = [name for name in VALUE_MEMBERS if name in condition]
    if len(members) != 1:
        raise ValueError("exactly one value member expected")
    return members[0]


def check_where(where: dict | None, types: dict) -> None:
    """Refuses a filter as the server does before it searches, whatever the class holds."""
    if where is None:
        return
    if where["operator"] in ("And", "Or"):
        for operand in where["operands"]:
            check_where(operand, types)
        return
    if where["operator"] != "Equal":
        raise ValueError(f"operator {where['operator']} is not served by this fake")
    member = value_member(where)
    property_type = types.get(where["path"][0])
    allowed = MEMBERS_OF_TYPE.get(property_type, (member,))
    if member not in allowed:
        raise FilterRefused(f'invalid \'where\' filter: data type filter cannot use "{member}" on type '
                            f'"{property_type}", use "{allowed[0]}" instead')


def admits(where: dict | None, properties: dict) -> bool:
    if where is None:
        return True
    if where["operator"] == "And":
        return all(admits(operand, properties) for operand in where["operands"])
    if where["operator"] == "Or":
        return any(admits(operand, properties) for operand in where["operands"])
    return properties.get(where["path"][0], object()) == where[value_member(where)]


def distance(left: list[float], right: list[float]) -> float:
    dot = sum(a * b for a, b in zip(left, right))
    norms = math.sqrt(sum(a * a for a in left)) * math.sqrt(sum(b * b for b in right))
    return 1.0 - (dot / norms if norms else 0.0)


def arguments(field) -> dict:
    return {argument.name.value: value_from_ast_untyped(argument.value) for argument in field.arguments}


def get(field) -> list[dict]:
    name = field.name.value
    known = CLASSES.get(name)
    if known is None:
        raise ValueError(f'Cannot query field "{name}" on type "GetObjectsObj".')
    given = arguments(field)
    query = given["nearVector"]["vector"]
    selected = {selection.name.value: selection for selection in field.selection_set.selections}
    for property_name in selected:
        if property_name != "_additional" and property_name not in known["properties"]:
            raise ValueError(f'Cannot query field "{property_name}" on type "{name}".')
    check_where(given.get("where"), known["properties"])
    hits = [(distance(query, item["vector"]), item) for item in known["objects"].values()
            if admits(given.get("where"), item["properties"])]
    hits.sort(key=lambda pair: pair[0])
    answer = []
    for hit_distance, item in hits[:given.get("limit", 10)]:
        row = {}
        for property_name, selection in selected.items():
            if property_name == "_additional":
                extra = {"id": item["id"], "distance": hit_distance}
                row["_additional"] = {s.name.value: extra.get(s.name.value)
                                      for s in selection.selection_set.selections}
            else:
                row[property_name] = item["properties"].get(property_name)
        answer.append(row)
    return answer


def run_graphql(text: str) -> dict:
    try:
        document = graphql.parse(text)
    except graphql.GraphQLError as failure:
        return failed(failure.message)
    data: dict = {}
    try:
        for root in document.definitions[0].selection_set.selections:
            if root.name.value == "Get":
                data["Get"] = {}
                for field in root.selection_set.selections:
                    try:
                        data["Get"][field.name.value] = get(field)
                    except FilterRefused as refusal:
                        location = field.loc.source.get_location(field.loc.start)
                        return {"data": {"Get": {field.name.value: None}},
                                "errors": [{"locations": [{"column": location.column, "line": location.line}],
                                            "message": str(refusal), "path": ["Get", field.name.value]}]}
            elif root.name.value == "Aggregate":
                data["Aggregate"] = {field.name.value: [{"meta": {"count": len(CLASSES[field.name.value]["objects"])}}]
                                     for field in root.selection_set.selections}
            else:
                return failed(f'Cannot query field "{root.name.value}" on type "WeaviateObj".')
    except (ValueError, KeyError, TypeError) as failure:
        return {"data": None, "errors": [{"message": str(failure)}]}
    return {"data": data}


def route(method: str, segments: list[str], query: dict, body: bytes) -> tuple[int, object]:
    if segments[:1] != ["v1"]:
        return 404, {"error": [{"message": "not found"}]}
    rest = segments[1:]
    if rest == ["schema"] and method == "POST":
        return create_class(json.loads(body))
    if len(rest) == 2 and rest[0] == "schema" and method == "GET":
        if rest[1] not in CLASSES:
            return 404, None
        properties = [{"dataType": [data_type], "name": name} | ({"tokenization": "word"} if data_type == "text" else {})
                      for name, data_type in CLASSES[rest[1]]["properties"].items()]
        return 200, {"class": rest[1], "properties": properties, "vectorizer": "none"}
    if rest == ["batch", "objects"] and method == "POST":
        return insert(json.loads(body)["objects"])
    if rest == ["graphql"] and method == "POST":
        return 200, run_graphql(json.loads(body)["query"])
    if len(rest) == 3 and rest[0] == "objects" and method == "DELETE":
        known = CLASSES.get(rest[1], {"objects": {}})
        return (204, None) if known["objects"].pop(rest[2], None) is not None else (404, None)
    return 404, {"error": [{"message": "not found"}]}


if __name__ == "__main__":
    serve(route, {(ValueError, KeyError, TypeError): lambda failure: {"error": [{"message": str(failure)}]}})
