// Qdrant's official JavaScript client against the Qdrant fake: reads the
// collection and its count, upserts one point and deletes another, and
// prints what it read as one JSON line. Usage: node qdrant_js_peer.mjs URL
// COLLECTION NEW_ID DELETE_ID
import { QdrantClient } from "@qdrant/js-client-rest";

const [url, collection, newId, deleteId] = process.argv.slice(2);
const client = new QdrantClient({ url, checkCompatibility: false });
const info = await client.getCollection(collection);
const before = await client.count(collection, { exact: true });
const upserted = await client.upsert(collection, {
  wait: true,
  points: [{ id: newId, vector: [0.0, 0.0, 1.0], payload: { __content: "from js", lang: "js" } }],
});
const deleted = await client.delete(collection, { wait: true, points: [deleteId] });
const after = await client.count(collection, { exact: true });
console.log(JSON.stringify({
  size: info.config.params.vectors.size,
  distance: info.config.params.vectors.distance,
  before: before.count,
  upserted: upserted.status,
  deleted: deleted.status,
  after: after.count,
}));
