// Checks kubernetes.yaml against the Kubernetes API schemas of the kubernetes-models
// package: every document must be a known kind whose fields and types the schema allows.
// Usage: node check-manifests.mjs FILE (with kubernetes-models and yaml installed).
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { Deployment } from "kubernetes-models/apps/v1/Deployment";
import { Service } from "kubernetes-models/v1/Service";
import { HorizontalPodAutoscaler } from "kubernetes-models/autoscaling/v2/HorizontalPodAutoscaler";

const kinds = {
  "apps/v1 Deployment": Deployment,
  "v1 Service": Service,
  "autoscaling/v2 HorizontalPodAutoscaler": HorizontalPodAutoscaler,
};

const file = process.argv[2];
let failed = 0;
const seen = [];
for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
  if (doc.errors.length) {
    console.error(`${file}: ${doc.errors[0].message}`);
    failed++;
    continue;
  }
  const object = doc.toJS();
  const kind = `${object.apiVersion} ${object.kind}`;
  const Model = kinds[kind];
  if (!Model) {
    console.error(`${file}: no schema for ${kind}`);
    failed++;
    continue;
  }
  try {
    new Model(object).validate();
    seen.push(kind);
  } catch (error) {
    console.error(`${file}: ${kind} ${object.metadata?.name}: ${error.message}`);
    failed++;
  }
}
for (const kind of Object.keys(kinds))
  if (!seen.includes(kind)) {
    console.error(`${file}: no valid ${kind}`);
    failed++;
  }
console.log(`${seen.length} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
