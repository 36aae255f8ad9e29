"""Which certificates the HTTP client trusts over https: SSL_CERT_FILE and
SSL_CERT_DIR when set, as Python's ssl module reads them, else the system's
store; a variable naming nothing is said so before any connection. (With no
store at all the client names both variables: the wheel's smoke test checks
that in a root file system without one.)"""
import pathlib
import shutil
import subprocess

import pytest

from tarnwick.providers import OpenAIChat

from fake_servers import FakeServer, write_tls_files

USER_HI = [{"role": "user", "content": "hi"}]


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    return write_tls_files(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def fake(tls):
    with FakeServer("openai_server.py", tls=tls) as server:
        yield server


@pytest.fixture(scope="module")
def hashed_directory(tls, tmp_path_factory):
    """A directory holding the test CA under its subject hash, as OpenSSL looks it up."""
    directory = tmp_path_factory.mktemp("hashed")
    subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(tls.ca)],
                                  capture_output=True, text=True, check=True).stdout.strip()
    shutil.copy(tls.ca, directory / f"{subject_hash}.0")
    return directory


def invoke(fake):
    # The store is looked up when the client is made: after the variables are set.
    model = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1", timeout_s=10)
    return model.invoke(USER_HI)["text"]


@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_the_variables_name_what_is_trusted(fake, tls, hashed_directory, monkeypatch, variable):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.setenv(variable, str(tls.ca if variable == "SSL_CERT_FILE" else hashed_directory))
    assert invoke(fake) == "Hello from the fake"


def test_the_system_store_does_not_trust_the_test_authority(fake, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    with pytest.raises(RuntimeError, match="^provider error: send: .*certificate"):
        invoke(fake)


@pytest.mark.parametrize("variable, wanted", [
    ("SSL_CERT_FILE", "SSL_CERT_FILE names {}, which is not a readable file"),
    ("SSL_CERT_DIR", "SSL_CERT_DIR names {}, which is not a directory"),
])
def test_a_variable_naming_nothing_is_said_so(fake, tmp_path, monkeypatch, variable, wanted):
    missing = tmp_path / "missing"
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.setenv(variable, str(missing))
    with pytest.raises(RuntimeError) as caught:
        invoke(fake)
    assert str(caught.value) == "provider error: send: " + wanted.format(missing)


def test_plain_http_needs_no_store(monkeypatch, tmp_path):
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "missing"))
    with FakeServer("openai_server.py") as plain:
        assert invoke(plain) == "Hello from the fake"
