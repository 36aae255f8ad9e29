// Runs one vendor SDK from npm against a fake of tests/fakes and prints, as
// JSON on standard output, what it read: the check that the fakes answer as
// the services do, from the SDKs' side.
//   node service_sdks.mjs <github|gitlab|linear> <fake url> <token>
// The SDKs are imported by name, so the script runs from a copy placed
// beside the node_modules they were installed into.
const [service, url, token] = process.argv.slice(2);

async function github() {
  const { Octokit } = await import("@octokit/rest");
  const octokit = new Octokit({ auth: token, baseUrl: url });
  const issues = await octokit.paginate(octokit.rest.issues.listForRepo,
    { owner: "acme", repo: "app", state: "all", per_page: 100 });
  const comments = await octokit.rest.issues.listComments({ owner: "acme", repo: "app", issue_number: 3 });
  return { numbers: issues.map((issue) => issue.number), comments: comments.data.map((c) => c.body) };
}

async function gitlab() {
  const { Gitlab } = await import("@gitbeaker/rest");
  const api = new Gitlab({ host: url, token });
  const issues = await api.Issues.all({ projectId: "group/app", state: "opened", perPage: 20 });
  const notes = await api.IssueNotes.all("group/app", 2);
  return { numbers: issues.map((issue) => issue.iid), notes: notes.map((note) => note.body) };
}

// The SDK's own issue models select far more than the loader does; its
// GraphQL client sends the loader's query with the key as it is.
async function linear() {
  const { LinearClient } = await import("@linear/sdk");
  const client = new LinearClient({ apiKey: token, apiUrl: url + "/graphql" });
  const query = `query Issues($first: Int!, $after: String) {
    issues(first: $first, after: $after) { pageInfo { endCursor hasNextPage } nodes { id identifier } }
  }`;
  const identifiers = [];
  for (let after; ; ) {
    const reply = await client.client.rawRequest(query, after ? { first: 3, after } : { first: 3 });
    const page = reply.data.issues;
    identifiers.push(...page.nodes.map((issue) => issue.identifier));
    if (!page.pageInfo.hasNextPage) break;
    after = page.pageInfo.endCursor;
  }
  return { identifiers };
}

const runs = { github, gitlab, linear };
runs[service]().then((result) => console.log(JSON.stringify(result)),
  (error) => { console.error(String(error && error.stack || error)); process.exit(1); });
