#!/usr/bin/python3
"""Checks Kubernetes manifests against the API's types, as Debian's python3-kubernetes models
describe them: every document a known kind, every field known (a misspelt one is an error),
every value of its declared type, every required field present, every enum value allowed.

  check-manifests.py FILE...
Exits 1 and names each fault when there is one.
"""
import re
import sys

import kubernetes.client as models
import yaml

# autoscaling/v2 is v2beta2 made stable with the same fields; this client predates it.
KINDS = {
    ("apps/v1", "Deployment"): "V1Deployment",
    ("v1", "Service"): "V1Service",
    ("autoscaling/v2", "HorizontalPodAutoscaler"): "V2beta2HorizontalPodAutoscaler",
}

SCALARS = {"str": str, "bool": bool, "float": (int, float), "object": object}


class Faults(list):
    def add(self, path, message):
        self.append(f"{path}: {message}")


def check(value, type_name, path, faults):
    if value is None:
        return
    if type_name.startswith("list["):
        if not isinstance(value, list):
            faults.add(path, f"should be a list, is {type(value).__name__}")
            return
        for i, item in enumerate(value):
            check(item, type_name[5:-1], f"{path}[{i}]", faults)
        return
    match = re.fullmatch(r"dict\((\w+), (.+)\)", type_name)
    if match:
        if not isinstance(value, dict):
            faults.add(path, f"should be a map, is {type(value).__name__}")
            return
        for key, item in value.items():
            check(item, match.group(2), f"{path}.{key}", faults)
        return
    if type_name == "int":
        if isinstance(value, bool) or not isinstance(value, int):
            faults.add(path, f"should be an integer, is {value!r}")
        return
    if type_name in SCALARS:
        wanted = SCALARS[type_name]
        if type_name != "object" and (not isinstance(value, wanted) or isinstance(value, bool) != (type_name == "bool")):
            faults.add(path, f"should be {type_name}, is {value!r}")
        return
    klass = getattr(models, type_name, None)
    if klass is None:
        faults.add(path, f"no model {type_name}")
        return
    if not isinstance(value, dict):
        faults.add(path, f"should be a {type_name} object, is {type(value).__name__}")
        return
    by_json = {json: attr for attr, json in klass.attribute_map.items()}
    arguments = {}
    for key, item in value.items():
        attr = by_json.get(key)
        if attr is None:
            faults.add(f"{path}.{key}", f"is not a field of {type_name}")
            continue
        check(item, klass.openapi_types[attr], f"{path}.{key}", faults)
        arguments[attr] = item
    # The model's own setters refuse a missing required field and a value outside an enum.
    try:
        klass(**arguments)
    except ValueError as error:
        faults.add(path, str(error))


def main(files):
    faults = Faults()
    for name in files:
        with open(name, encoding="utf-8") as f:
            try:
                documents = [d for d in yaml.safe_load_all(f) if d is not None]
            except yaml.YAMLError as error:
                faults.add(name, f"not YAML: {error}")
                continue
        for i, doc in enumerate(documents):
            where = f"{name}#{i + 1}"
            if not isinstance(doc, dict):
                faults.add(where, "not an object")
                continue
            model = KINDS.get((doc.get("apiVersion"), doc.get("kind")))
            if model is None:
                faults.add(where, f"no schema for {doc.get('apiVersion')} {doc.get('kind')}")
                continue
            check(doc, model, f"{where} {doc['kind']}", faults)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
