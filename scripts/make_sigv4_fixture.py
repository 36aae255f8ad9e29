#!/usr/bin/env python3
"""Writes tests/native/aws/fixtures/sigv4_cases.json: a table of requests
signed by botocore (the AWS SDK's own signer, used as a black-box oracle) under
a frozen clock, for the native signer to reproduce byte for byte.

Each case gives the request path as it is sent (identifiers percent-encoded
into single segments), the query parameters unencoded, the headers the caller
signs, and botocore's resulting headers. botocore is handed an
x-amz-content-sha256 header of the body's digest, which our signer always signs.

    python3 scripts/make_sigv4_fixture.py
"""
from __future__ import annotations

import datetime
import hashlib
import json
import pathlib
import urllib.parse

import botocore.auth
import botocore.awsrequest
import botocore.credentials

OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "tests/native/aws/fixtures/sigv4_cases.json"

KEY = {"access_key_id": "AKIDEXAMPLE", "secret_access_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}
TEMPORARY = {"access_key_id": "ASIAEXAMPLETEMP", "secret_access_key": "tEmP/sEcReT+kEy0123456789abcdefGHIJKLMN",
             "session_token": "IQoJb3JpZ2luX2VjEXAMPLE//////////wEaCXVzLWVhc3QtMSJHMEUCIQ=="}

_frozen = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)


class FrozenDateTime(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return _frozen if tz is not None else _frozen.replace(tzinfo=None)

    @classmethod
    def utcnow(cls):
        return _frozen.replace(tzinfo=None)


def segment(text: str) -> str:
    return urllib.parse.quote(text, safe="")


def model_path(model_id: str, suffix: str) -> str:
    return f"/model/{segment(model_id)}/{suffix}"


def query_text(parameters: list[list[str]]) -> str:
    pairs = sorted((segment(name), segment(value)) for name, value in parameters)
    return "&".join(f"{name}={value}" for name, value in pairs)


CASES = [
    dict(name="invoke_with_version_colon", credentials=KEY, method="POST", scheme="https",
         host="bedrock-runtime.us-east-1.amazonaws.com", path=model_path("anthropic.claude-3-haiku-20240307-v1:0", "invoke"),
         body='{"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[]}',
         headers=[["content-type", "application/json"]], region="us-east-1", service="bedrock",
         time="2026-03-04T05:06:07"),
    dict(name="session_token", credentials=TEMPORARY, method="POST", scheme="https",
         host="bedrock-runtime.eu-west-3.amazonaws.com", path=model_path("amazon.titan-embed-text-v2:0", "invoke"),
         body='{"dimensions":1024,"inputText":"hello","normalize":true}',
         headers=[["content-type", "application/json"]], region="eu-west-3", service="bedrock",
         time="2026-12-31T23:59:59"),
    dict(name="model_id_is_an_arn", credentials=KEY, method="POST", scheme="https",
         host="bedrock-runtime.us-west-2.amazonaws.com",
         path=model_path("arn:aws:bedrock:us-west-2:123456789012:inference-profile/us.anthropic.claude-3-5-sonnet-20240620-v1:0",
                         "converse-stream"),
         body='{"inferenceConfig":{"maxTokens":10},"messages":[{"content":[{"text":"hi"}],"role":"user"}]}',
         headers=[["content-type", "application/json"]], region="us-west-2", service="bedrock",
         time="2027-02-28T12:00:00"),
    dict(name="unicode_model_id", credentials=KEY, method="POST", scheme="https",
         host="bedrock-runtime.ap-northeast-1.amazonaws.com", path=model_path("モデル/é~v1", "converse"),
         body='{"messages":[{"content":[{"text":"こんにちは"}],"role":"user"}]}',
         headers=[["content-type", "application/json"]], region="ap-northeast-1", service="bedrock",
         time="2026-06-15T00:00:00"),
    dict(name="empty_body_post", credentials=TEMPORARY, method="POST", scheme="https",
         host="bedrock-runtime.us-east-1.amazonaws.com", path=model_path("meta.llama3-8b-instruct-v1:0", "invoke"),
         body="", headers=[], region="us-east-1", service="bedrock", time="2026-03-04T05:06:08"),
    dict(name="get_with_reserved_query", credentials=KEY, method="GET", scheme="https",
         host="examplebucket.s3.amazonaws.com", path="/photos/2026/a%20b.jpg",
         query=[["prefix", "docs/a b+c&d=e;f"], ["list-type", "2"], ["continuation-token", "1x/ab==+"],
                ["empty", ""], ["é", "ü~*'()!"]],
         body="", headers=[], region="us-east-1", service="s3", time="2026-07-01T08:30:00"),
    dict(name="get_query_same_name_sorted_by_value", credentials=TEMPORARY, method="GET", scheme="https",
         host="examplebucket.s3.eu-central-1.amazonaws.com", path="/",
         query=[["tag", "b"], ["tag", "a"], ["Tag", "z"], ["max-keys", "1000"]],
         body="", headers=[], region="eu-central-1", service="s3", time="2026-07-01T08:30:00"),
    dict(name="caller_headers_padded_and_mixed_case", credentials=KEY, method="post", scheme="https",
         host="bedrock-runtime.us-east-1.amazonaws.com", path=model_path("cohere.embed-english-v3", "invoke"),
         body='{"embedding_types":["float"],"input_type":"search_query","texts":["q"]}',
         headers=[["Content-Type", "  application/json  "], ["X-Amzn-Bedrock-Trace", "\tENABLED   now \t"],
                  ["Accept", "application/json"]],
         region="us-east-1", service="bedrock", time="2026-03-04T05:06:07"),
    dict(name="override_with_port", credentials=KEY, method="POST", scheme="http",
         host="127.0.0.1:8123", path=model_path("anthropic.claude-v2:1", "invoke-with-response-stream"),
         body='{"anthropic_version":"bedrock-2023-05-31","max_tokens":1,"messages":[]}',
         headers=[["content-type", "application/json"]], region="us-east-1", service="bedrock",
         time="2026-03-04T05:06:07"),
    dict(name="binary_and_unicode_body", credentials=TEMPORARY, method="PUT", scheme="https",
         host="runtime.example.amazonaws.com", path="/a-b_c.d~e/%C3%A9%25",
         body="ünïcödé body with\nnewlines\tand tabs",
         headers=[["content-type", "text/plain; charset=utf-8"]], region="sa-east-1", service="execute-api",
         time="2030-10-20T10:20:30"),
]


def sign(case: dict) -> dict:
    global _frozen
    _frozen = datetime.datetime.fromisoformat(case["time"]).replace(tzinfo=datetime.timezone.utc)
    credentials = case["credentials"]
    body = case["body"].encode()
    query = case.get("query", [])
    url = f"{case['scheme']}://{case['host']}{case['path']}" + (f"?{query_text(query)}" if query else "")
    headers = [(name, value) for name, value in case["headers"]]
    headers.append(("X-Amz-Content-SHA256", hashlib.sha256(body).hexdigest()))
    request = botocore.awsrequest.AWSRequest(method=case["method"], url=url, data=body, headers=dict(headers))
    botocore.auth.SigV4Auth(
        botocore.credentials.Credentials(credentials["access_key_id"], credentials["secret_access_key"],
                                         credentials.get("session_token")),
        case["service"], case["region"]).add_auth(request)
    expected = {
        "authorization": request.headers["Authorization"],
        "amz_date": request.headers["X-Amz-Date"],
        "content_sha256": hashlib.sha256(body).hexdigest(),
    }
    if credentials.get("session_token"):
        expected["security_token"] = request.headers["X-Amz-Security-Token"]
    assert expected["amz_date"] == _frozen.strftime("%Y%m%dT%H%M%SZ"), "the clock did not freeze"
    record = {key: case[key] for key in ("name", "credentials", "method", "host", "path", "body", "headers",
                                         "region", "service")}
    record["query"] = query
    record["epoch_seconds"] = int(_frozen.timestamp())
    record["expected"] = expected
    return record


def main() -> None:
    datetime.datetime = FrozenDateTime
    records = [sign(case) for case in CASES]
    OUTPUT.write_text(json.dumps(records, indent=1, ensure_ascii=False) + "\n")
    print(f"wrote {len(records)} cases to {OUTPUT}")


if __name__ == "__main__":
    main()
