// Reads a fake of tests/fakes with a vendor's own JavaScript SDK and prints
// what it saw as one JSON line, so that a test can hold the fake to the
// service's wire format as the SDK understands it.
//   node sdk_peers.mjs github|gitlab|slack|notion BASE_URL TOKEN
// Run from the folder whose node_modules holds the SDKs.
const [service, baseUrl, token] = process.argv.slice(2);

async function github() {
  const { Octokit } = await import("@octokit/rest");
  const octokit = new Octokit({ auth: token, baseUrl });
  const tree = await octokit.rest.git.getTree({ owner: "acme", repo: "app", tree_sha: "main", recursive: "1" });
  const blobs = tree.data.tree.filter((entry) => entry.type === "blob").map((entry) => entry.path);
  const file = await octokit.rest.repos.getContent({ owner: "acme", repo: "app", path: blobs[0], ref: "main" });
  return { blobs, first: Buffer.from(file.data.content, "base64").toString("utf8") };
}

async function gitlab() {
  const { Gitlab } = await import("@gitbeaker/rest");
  const api = new Gitlab({ host: baseUrl, token });
  const entries = await api.Repositories.allRepositoryTrees("12345", { recursive: true, ref: "main", perPage: 100 });
  const blobs = entries.filter((entry) => entry.type === "blob").map((entry) => entry.path);
  const file = await api.RepositoryFiles.show("12345", blobs[0], "main");
  return { blobs, first: Buffer.from(file.content, "base64").toString("utf8") };
}

async function slack() {
  const { WebClient } = await import("@slack/web-api");
  const client = new WebClient(token, { slackApiUrl: `${baseUrl}/api/`, retryConfig: { retries: 0 } });
  const sizes = [];
  for await (const page of client.paginate("conversations.history", { channel: "C1", limit: 100 })) {
    sizes.push(page.messages.length);
  }
  const replies = await client.conversations.replies({ channel: "C1", ts: "1.0" });
  return { sizes, replies: replies.messages.map((message) => message.text) };
}

async function notion() {
  const { Client } = await import("@notionhq/client");
  const client = new Client({ auth: token, baseUrl, notionVersion: "2022-06-28" });
  const ids = [];
  let cursor;
  do {
    const body = cursor ? { page_size: 100, start_cursor: cursor } : { page_size: 100 };
    const page = await client.request({ path: "databases/db1/query", method: "post", body });
    ids.push(...page.results.map((result) => result.id));
    cursor = page.has_more ? page.next_cursor : undefined;
  } while (cursor);
  const blocks = await client.blocks.children.list({ block_id: "p1" });
  const page = await client.pages.retrieve({ page_id: "p1" });
  return { ids: ids.length, block: blocks.results[0].type, page: page.id };
}

const readers = { github, gitlab, slack, notion };
console.log(JSON.stringify(await readers[service]()));
