"""The OpenAI embeddings endpoint as a service across a network: each reply
leaves --latency-ms after its request came and holds vectors of --width
numbers (the width the ingestion asks its table for). Run as a program, as
every fake of tests/fakes is, it prints "PORT <n>" and serves until standard
input closes."""
import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "fakes"))

import http_fake  # noqa: E402


def replier(latency_ms: int, width: int):
    def reply(request: http_fake.RecordedRequest) -> dict:
        if not request["path"].endswith("/embeddings"):
            return {"status": 404, "json": {"error": {"message": f"unknown path {request['path']}"}}}
        texts = request.json_body["input"]
        data = [{"object": "embedding", "index": index,
                 "embedding": [float((len(text) + position) % 97) for position in range(width)]}
                for index, text in enumerate(texts)]
        return {"json": {"object": "list", "data": data, "model": request.json_body.get("model", ""),
                         "usage": {"prompt_tokens": 1, "total_tokens": 1}},
                "head_delay_ms": latency_ms}
    return reply


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--latency-ms", type=int, required=True)
    parser.add_argument("--width", type=int, required=True)
    options, rest = parser.parse_known_args()
    sys.argv[1:] = rest  # the fake's own options
    http_fake.main(replier(options.latency_ms, options.width))
