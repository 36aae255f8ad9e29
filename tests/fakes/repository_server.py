"""A fake GitHub REST API and GitLab v4 API serving one repository's files.

The repository is set with POST /_fake/repository:
    {"files": {path: text, ...}          file contents (UTF-8 text), in tree order
     "binary": {path: hex, ...}          files given as bytes instead
     "token": "t"                        the credential every request must carry
     "truncated": false                  GitHub's tree flag
     "extra_tree": [entry, ...]          entries appended to the GitHub tree as they are
     "gitlab_extra": [entry, ...]}       entries appended to the GitLab tree as they are

GitHub (paths under /repos/{owner}/{repo}):
    GET /repos/{owner}/{repo}                        the repository
    GET .../git/trees/{ref}?recursive=1              every blob and directory
    GET .../contents/{path}?ref=                     a file, base64 wrapped at 60 columns
GitLab (paths under /api/v4/projects/{id}):
    GET /api/v4/projects/{id}                        the project
    GET .../repository/tree?...&per_page=&page=      the tree in pages, Link and X-Next-Page headers
    GET .../repository/files/{path}?ref=             a file, base64

Requests without the token are refused as each service refuses them (401).
Scripted replies (http_fake.py) are answered before the repository.
"""
from __future__ import annotations

import base64
import hashlib
import json
import urllib.parse

import http_fake


class RepositoryServer(http_fake.FakeServer):
    def __init__(self):
        super().__init__(self.handle)
        self.repository = {"files": {}, "binary": {}, "token": "", "truncated": False}

    async def control(self, connection, request):
        if request["path"] == "/_fake/repository":
            self.repository = {"files": {}, "binary": {}, "token": "", "truncated": False,
                               **json.loads(request["body"])}
            return await self.answer(connection, {"json": {"ok": True}})
        return await super().control(connection, request)

    def file_bytes(self) -> dict[str, bytes]:
        files = {path: text.encode() for path, text in self.repository["files"].items()}
        files.update({path: bytes.fromhex(data) for path, data in self.repository["binary"].items()})
        return files

    def refusal(self, request):
        if request["path"].startswith("/_fake/"):
            return None
        headers = {name.lower(): value for name, value in request["headers"]}
        token = self.repository["token"]
        if request["path"].startswith("/api/v4/"):
            given = headers.get("private-token") or headers.get("authorization", "").removeprefix("Bearer ")
            return None if given == token else {"status": 401, "json": {"message": "401 Unauthorized"}}
        if headers.get("authorization") not in (f"Bearer {token}", f"token {token}"):
            return {"status": 401, "json": {"message": "Bad credentials",
                                            "documentation_url": "https://docs.github.com/rest"}}
        return None

    def handle(self, request):
        url = urllib.parse.urlsplit(request["path"])
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.split("/")
        if url.path.startswith("/api/v4/projects/"):
            host = dict((name.lower(), value) for name, value in request["headers"]).get("host", "")
            return self.gitlab(parts[4:], query, host)
        if url.path.startswith("/repos/"):
            return self.github(parts[2], parts[3], parts[4:], query)
        return {"status": 404, "json": {"message": "Not Found"}}

    # ---- GitHub ----------------------------------------------------------

    def github(self, owner, repo, rest, query):
        files = self.file_bytes()
        if not rest:
            return {"json": {"id": 1, "name": repo, "full_name": f"{owner}/{repo}", "default_branch": "main",
                             "owner": {"login": owner, "id": 2, "type": "Organization"},
                             "url": f"/repos/{owner}/{repo}", "private": False}}
        if rest[:2] == ["git", "trees"]:
            tree = []
            directories = set()
            for path, data in files.items():
                pieces = path.split("/")
                for depth in range(1, len(pieces)):
                    directory = "/".join(pieces[:depth])
                    if directory not in directories:
                        directories.add(directory)
                        tree.append({"path": directory, "mode": "040000", "type": "tree",
                                     "sha": hashlib.sha1(directory.encode()).hexdigest()})
                tree.append({"path": path, "mode": "100644", "type": "blob", "size": len(data),
                             "sha": hashlib.sha1(data).hexdigest()})
            tree += self.repository.get("extra_tree", [])
            return {"json": {"sha": "f" * 40, "url": "", "tree": tree, "truncated": self.repository["truncated"]}}
        if rest[:1] == ["contents"]:
            path = urllib.parse.unquote("/".join(rest[1:]))
            if path not in files:
                return {"status": 404, "json": {"message": "Not Found", "status": "404"}}
            data = files[path]
            encoded = base64.b64encode(data).decode()
            wrapped = "\n".join(encoded[i:i + 60] for i in range(0, len(encoded), 60)) + "\n"
            ref = query.get("ref", ["main"])[0]
            return {"json": {"type": "file", "encoding": "base64", "size": len(data), "name": path.split("/")[-1],
                             "path": path, "content": wrapped, "sha": hashlib.sha1(data).hexdigest(),
                             "url": f"/repos/{owner}/{repo}/contents/{path}?ref={ref}",
                             "html_url": f"https://github.example/{owner}/{repo}/blob/{ref}/{path}",
                             "git_url": None, "download_url": None, "_links": {}}}
        return {"status": 404, "json": {"message": "Not Found"}}

    # ---- GitLab ----------------------------------------------------------

    def gitlab(self, rest, query, host):
        files = self.file_bytes()
        project = urllib.parse.unquote(rest[0]) if rest else ""
        if len(rest) == 1:
            return {"json": {"id": 12345, "path_with_namespace": "group/app", "default_branch": "main",
                             "name": "app", "path": "app"}}
        if rest[1:3] == ["repository", "tree"]:
            entries = []
            directories = set()
            for path in files:
                pieces = path.split("/")
                for depth in range(1, len(pieces)):
                    directory = "/".join(pieces[:depth])
                    if directory not in directories:
                        directories.add(directory)
                        entries.append({"id": hashlib.sha1(directory.encode()).hexdigest(), "name": pieces[depth - 1],
                                        "type": "tree", "path": directory, "mode": "040000"})
                entries.append({"id": hashlib.sha1(files[path]).hexdigest(), "name": pieces[-1], "type": "blob",
                                "path": path, "mode": "100644"})
            entries += self.repository.get("gitlab_extra", [])
            per_page = int(query.get("per_page", ["20"])[0])
            page = int(query.get("page", ["1"])[0])
            chunk = entries[(page - 1) * per_page: page * per_page]
            headers = {"X-Page": str(page), "X-Per-Page": str(per_page), "X-Total": str(len(entries))}
            if page * per_page < len(entries):
                headers["X-Next-Page"] = str(page + 1)
                next_query = {key: values[0] for key, values in query.items()} | {"page": str(page + 1)}
                headers["Link"] = (f'<http://{host}/api/v4/projects/{rest[0]}/repository/tree?'
                                   f'{urllib.parse.urlencode(next_query)}>; rel="next"')
            return {"json": chunk, "headers": headers}
        if rest[1:3] == ["repository", "files"] and len(rest) == 4:
            path = urllib.parse.unquote(rest[3])
            if path not in files:
                return {"status": 404, "json": {"message": "404 File Not Found"}}
            data = files[path]
            return {"json": {"file_name": path.split("/")[-1], "file_path": path, "size": len(data),
                             "encoding": "base64", "content": base64.b64encode(data).decode(),
                             "content_sha256": hashlib.sha256(data).hexdigest(), "ref": query.get("ref", [""])[0],
                             "blob_id": hashlib.sha1(data).hexdigest(), "commit_id": "c" * 40,
                             "last_commit_id": "d" * 40, "execute_filemode": False}}
        return {"status": 404, "json": {"message": "404 Not Found", "project": project}}


if __name__ == "__main__":
    import argparse
    import asyncio

    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()
    asyncio.run(http_fake.serve_until_stdin_closes(RepositoryServer(), options.port))
