"""GithubFilesLoader beside PyGithub doing the same requests (the recursive
tree, then get_contents and decoded_content per blob), both against the
repository fake of tests/fakes on 127.0.0.1 with 1,000 small files, in the
same run. The fake's own time is part of both sides. Files per second
(larger is better). Without PyGithub nothing is measured."""
import pathlib
import sys

from harness import Result, best_seconds

from tarnwick.loaders import GithubFilesLoader

FILES = 1_000
TOKEN = "ghp_bench_token_0123456789"

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))


def run() -> list[Result]:
    try:
        import github
    except ImportError:
        return []
    from fake_servers import FakeServer

    with FakeServer("repository_server.py") as fake:
        files = {f"src/module_{index // 50:02}/file_{index:04}.rs": f"// file {index}\nfn f{index}() {{}}\n"
                 for index in range(FILES)}
        fake.control("POST", "/_fake/repository", {"files": files, "token": TOKEN})
        loader = GithubFilesLoader(TOKEN, "acme", "app", base_url=fake.url, max_files=None)
        assert [doc["content"] for doc in loader.load()] == list(files.values())

        # PyGithub waits a quarter second between requests by default; a fair baseline does not.
        client = github.Github(auth=github.Auth.Token(TOKEN), base_url=fake.url, seconds_between_requests=None)

        def baseline() -> None:
            repository = client.get_repo("acme/app")
            texts = []
            for item in repository.get_git_tree("main", recursive=True).tree:
                if item.type == "blob":
                    texts.append(repository.get_contents(item.path, ref="main").decoded_content.decode())
            assert texts == list(files.values())

        return [Result(f"GithubFilesLoader, {FILES} files from the fake", "files/s",
                       FILES / best_seconds(loader.load, repeats=3),
                       "PyGithub tree + get_contents", FILES / best_seconds(baseline, repeats=3))]
