"""S3Loader beside a boto3 loop that does the same requests (a
ListObjectsV2 paginator and one get_object per key), both against moto's
S3 server on 127.0.0.1 with 2,000 small text objects, in the same run. The
server's own time dominates both sides: the figure guards against
regressions of the loader, not a speed-up. Objects per second (larger is
better). Without moto and boto3 nothing is measured."""
import logging

from harness import Result, best_seconds

from tarnwick.loaders import S3Loader

KEYS = 2_000


def run() -> list[Result]:
    try:
        import boto3
        from moto.server import ThreadedMotoServer
    except ImportError:
        return []
    # The server logs every request; only the figures belong on the screen.
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        url = f"http://{host}:{port}"
        client = boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AKIDEXAMPLE",
                              aws_secret_access_key="secret")
        client.create_bucket(Bucket="bench")
        for index in range(KEYS):
            client.put_object(Bucket="bench", Key=f"docs/{index:05}.txt", Body=f"document {index}".encode())
        loader = S3Loader("AKIDEXAMPLE", "secret", "us-east-1", "bench", base_url=url, max_files=KEYS)
        assert len(loader.load()) == KEYS

        def baseline() -> None:
            documents = []
            for page in client.get_paginator("list_objects_v2").paginate(Bucket="bench"):
                for item in page.get("Contents", []):
                    body = client.get_object(Bucket="bench", Key=item["Key"])["Body"].read()
                    documents.append(body.decode())
            assert len(documents) == KEYS

        return [Result(f"S3Loader, {KEYS} objects from moto", "objects/s", KEYS / best_seconds(loader.load, repeats=2),
                       "boto3 paginator + get_object", KEYS / best_seconds(baseline, repeats=2))]
    finally:
        server.stop()
