"""DalleImageTool and GmailSendTool, run by an agent against local fakes of
their services; the mail's bytes are read back with the standard `email`
package."""
from __future__ import annotations

import base64
import email
import email.header
import email.policy
import io
import json
import os
import re

import pytest

from chat_fakes import header, service_fixtures
from fake_servers import FakeServer
from tarnwick.agents import ReactAgent
from tarnwick.providers import OpenAIChat
from tarnwick.tools import DalleImageTool, GmailSendTool, TtsAudioTool, WhisperTranscribeTool
from tool_runs import run_call, run_calls

service, fake = service_fixtures("openai_tools_server.py")


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


@pytest.fixture(scope="module")
def api_service():
    started = FakeServer("http_fake.py")
    yield started
    started.close()


@pytest.fixture
def api(api_service):
    api_service.reset()
    return api_service


KEY = "sk-image-secret-1"


def test_class_surfaces():
    cases = [(DalleImageTool("k"), "DalleImageTool()", "image_generate"),
             (DalleImageTool("k", "any-model", "http://x/", 5), "DalleImageTool()", "image_generate"),
             (GmailSendTool("t"), "GmailSendTool()", "gmail_send"),
             (GmailSendTool("t", None, 3, "me@x"), "GmailSendTool()", "gmail_send")]
    for tool, text, name in cases:
        assert (repr(tool), tool.name) == (text, name)
    assert DalleImageTool.__text_signature__ == '(api_key, model="dall-e-3", base_url=None, timeout_s=120)'
    assert GmailSendTool.__text_signature__ == "(access_token, base_url=None, timeout_s=30, from_addr=None)"
    assert TtsAudioTool.__text_signature__ == '(api_key, model="tts-1", base_url=None, timeout_s=120, max_text_len=4096)'
    assert WhisperTranscribeTool.__text_signature__ == (
        '(api_key, model="whisper-1", base_url=None, timeout_s=120, max_file_size_bytes=26214400)')
    assert (repr(TtsAudioTool("k")), TtsAudioTool("k").name) == ("TtsAudioTool()", "tts_speak")
    assert (repr(WhisperTranscribeTool("k", max_file_size_bytes=0)), WhisperTranscribeTool("k").name) == (
        "WhisperTranscribeTool()", "whisper_transcribe")
    for refused in (lambda: DalleImageTool("k", None), lambda: GmailSendTool(None), lambda: GmailSendTool("t", timeout_s=-1)):
        with pytest.raises((TypeError, OverflowError, ValueError)):
            refused()


@pytest.mark.parametrize("arguments, sent", [
    ({"prompt": "a cat"}, {"model": "m-1", "prompt": "a cat"}),
    ({"prompt": "", "n": 40, "quality": "ultra", "size": "9x9", "response_format": "b64_json"},
     {"model": "m-1", "prompt": "", "n": 40, "quality": "ultra", "size": "9x9", "response_format": "b64_json"}),
    (["dog", None, None, 0], {"model": "m-1", "prompt": "dog", "n": 0}),
])
def test_dalle_sends_what_the_model_gave(chat, api, arguments, sent):
    api.script({"json": {"created": 1, "data": [{"url": "https://img/1"}]}})
    assert run_call(chat, DalleImageTool(KEY, "m-1", api.url + "//"), arguments) == {"images": [{"url": "https://img/1"}]}
    [request] = api.requests()
    assert (request["method"], request["path"]) == ("POST", "/images/generations")
    assert header(request, "authorization") == f"Bearer {KEY}"
    assert request["body"] == json.dumps(sent, separators=(",", ":"), sort_keys=True)


def test_dalle_refusals_and_replies(chat, api):
    tool = DalleImageTool(KEY, base_url=api.url)
    bad = run_calls(chat, tool, {"prompt": "x", "n": 300}, {"prompt": "x", "n": -1}, {"prompt": "x", "n": 2.0},
                    {"size": "1"}, "prompt")
    assert all(str(each).startswith("invalid input: dalle args: ") for each in bad)
    assert api.requests() == []
    replies = [
        ({"status": 400, "json": {"error": {"message": "Bad prompt", "type": "x", "param": None, "code": None}}},
         "provider error: dalle 400: Bad prompt"),
        ({"status": 429, "json": {"error": {"message": "slow", "code": "rate"}}}, "provider error: dalle 429: slow"),
        ({"status": 400, "body": '{"error": {"message": "m", "code": 5}}'},
         'provider error: dalle 400: {"error": {"message": "m", "code": 5}}'),
        ({"status": 400, "body": '{"error": {"message": "m"}} \r\n'}, "provider error: dalle 400: m"),
        ({"status": 400, "body": '{"error": {"message": "m"}} x'}, 'provider error: dalle 400: {"error": {"message": "m"}} x'),
        ({"status": 400, "body": '[["quota exceeded"]]'}, "provider error: dalle 400: quota exceeded"),
        ({"status": 502, "body": ""}, "provider error: dalle 502: "),
        ({"status": 401, "body": f"bad key {KEY}"}, "provider error: dalle 401: bad key [redacted]"),
        ({"json": {"data": "no"}}, {"images": []}),
        ({"status": 201, "json": {}}, {"images": []}),
    ]
    for reply, expected in replies:
        api.script(reply)
        [outcome] = run_calls(chat, tool, {"prompt": "p"})
        assert (outcome if isinstance(outcome, dict) else str(outcome)) == expected
    api.script({"body": "<html>"})
    [outcome] = run_calls(chat, tool, {"prompt": "p"})
    assert str(outcome).startswith("other: dalle parse json: ")


def test_dalle_error_pages_are_quoted_not_whole(chat, api):
    api.script({"status": 500, "body": "E" * 100_000})
    [outcome] = run_calls(chat, DalleImageTool(KEY, base_url=api.url), {"prompt": "p"})
    assert str(outcome).startswith("provider error: dalle 500: EEEE")
    assert len(str(outcome)) < 5000


TOKEN = "ya29.token-secret"


def sent_mail(api) -> email.message.EmailMessage:
    [request] = api.requests()
    assert (request["method"], request["path"]) == ("POST", "/gmail/v1/users/me/messages/send")
    assert header(request, "authorization") == f"Bearer {TOKEN}"
    raw = json.loads(request["body"])["raw"]
    assert "=" not in raw and "+" not in raw and "/" not in raw
    data = base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4))
    sent_mail.raw = data
    return email.message_from_bytes(data, policy=email.policy.default)


def test_gmail_plain_message_bytes(chat, api):
    api.script({"json": {"id": "m1", "threadId": "t1"}})
    result = run_call(chat, GmailSendTool(TOKEN, api.url + "/"), {"to": " a@x.org", "subject": "Hi", "body": "one\ntwo"})
    assert result == {"id": "m1", "thread_id": "t1"}
    sent_mail(api)
    assert sent_mail.raw == (b"From: me\r\nTo:  a@x.org\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
                             b"Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\none\ntwo")


def test_gmail_headers_and_sender(chat, api):
    api.script({"json": {}})
    tool = GmailSendTool(TOKEN, api.url, from_addr="bot@x.org")
    assert run_call(chat, tool, {"to": "a@x.org", "subject": "s", "body": "b", "cc": "", "bcc": None,
                                 "reply_to": "r@x.org", "from": "other@x.org"}) == {"id": "", "thread_id": ""}
    mail = sent_mail(api)
    assert [(name, str(value)) for name, value in mail.items()][:4] == [
        ("From", "other@x.org"), ("To", "a@x.org"), ("Cc", ""), ("Reply-To", "r@x.org")]
    assert "Bcc" not in mail
    api.reset()
    api.script({"json": {}})
    run_call(chat, tool, {"to": "a@x.org", "subject": "s", "body": "b"})
    assert sent_mail(api)["From"] == "bot@x.org"


def test_gmail_non_ascii_is_encoded(chat, api):
    api.script({"json": {"id": "m"}})
    subject = "Grüße – 日本語のテキスト " * 4
    body = "Héllo\r\nwörld ✓\n" + "x" * 2000
    run_call(chat, GmailSendTool(TOKEN, api.url),
             {"to": "Jürgen Groß <j@x.org>, b@x.org", "subject": subject, "body": body})
    mail = sent_mail(api)
    assert all(byte < 0x80 for byte in sent_mail.raw)
    assert str(mail["Subject"]) == subject
    assert [(address.display_name, address.addr_spec) for address in mail["To"].addresses] == [
        ("Jürgen Groß", "j@x.org"), ("", "b@x.org")]
    assert mail["Content-Transfer-Encoding"] == "base64"
    assert mail.get_payload(decode=True).decode() == body
    assert all(len(line) <= 78 for line in sent_mail.raw.split(b"\r\n"))


def test_gmail_refusals(chat, api):
    tool = GmailSendTool(TOKEN, api.url)
    outcomes = run_calls(chat, tool, {"to": "   ", "subject": "s", "body": "b"},
                         {"to": "a@x.org", "subject": "s\nBcc: evil@x.org", "body": "b"},
                         {"to": "a@x.org\r\nBcc: evil@x.org", "subject": "s", "body": "b"},
                         {"to": "a@x.org", "subject": "s", "body": "b", "from": "me\r"},
                         {"to": "a@x.org", "subject": "s", "body": "b", "cc": "c\n"},
                         {"to": "a@x.org", "subject": "s"},
                         ["a", "s", "b", None, None, None, None, "extra"])
    texts = [str(each) for each in outcomes]
    assert texts[0] == "invalid input: gmail_send: `to` cannot be empty"
    assert texts[1] == "invalid input: gmail_send: `subject` must not contain a line break"
    assert texts[2] == "invalid input: gmail_send: `to` must not contain a line break"
    assert texts[3] == "invalid input: gmail_send: `from` must not contain a line break"
    assert texts[4] == "invalid input: gmail_send: `cc` must not contain a line break"
    assert all(text.startswith("invalid input: gmail_send args: ") for text in texts[5:])
    assert api.requests() == []


@pytest.mark.parametrize("control", ["\v", "\f", "\x00", "\x1b", "\x7f"])
def test_gmail_refuses_control_characters_in_headers(chat, api, control):
    api.script({"json": {}})
    tool = GmailSendTool(TOKEN, api.url)
    outcomes = run_calls(chat, tool, {"to": f"a@x.org{control}Bcc: evil@x.org", "subject": "s", "body": "b"},
                         {"to": "a@x.org", "subject": f"s{control}x", "body": "b"},
                         {"to": "a@x.org", "subject": "tab\tis fine", "body": "b\x00 in the body is fine"})
    texts = [str(each) for each in outcomes[:2]]
    assert texts == ["invalid input: gmail_send: `to` must not contain a control character",
                     "invalid input: gmail_send: `subject` must not contain a control character"]
    assert isinstance(outcomes[2], dict)
    assert len(api.requests()) == 1


def test_gmail_failed_replies(chat, api):
    tool = GmailSendTool(TOKEN, api.url)
    api.script({"status": 401, "json": {"error": {"code": 401, "token": TOKEN}}}, {"status": 599, "body": "odd"},
               {"body": "not json"})
    outcomes = [str(run_calls(chat, tool, {"to": "a", "subject": "s", "body": "b"})[0]) for _ in range(3)]
    assert outcomes[0] == 'other: gmail_send 401 Unauthorized: {"error": {"code": 401, "token": "[redacted]"}}'
    assert outcomes[1] == "other: gmail_send 599 <unknown status code>: odd"
    assert outcomes[2].startswith("other: gmail_send decode: ")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The working directory the speech tool writes beneath, beside a file outside it."""
    inside = tmp_path / "work"
    (inside / "out").mkdir(parents=True)
    (tmp_path / "outside.mp3").write_bytes(b"KEEP")
    monkeypatch.chdir(inside)
    return inside


AUDIO = {"headers": {"Content-Type": "audio/mpeg"}, "body": "ID3-audio-bytes"}


def test_tts_request_and_file(chat, api, workdir):
    api.script(AUDIO, AUDIO)
    tool = TtsAudioTool(KEY, base_url=api.url + "///", model="tts-x")
    assert run_call(chat, tool, {"text": "hi", "voice": "nobody", "output_path": "out/a.mp3"}) == {
        "audio_path": "out/a.mp3", "format": "mp3", "size_bytes": 15}
    assert (workdir / "out" / "a.mp3").read_bytes() == b"ID3-audio-bytes"
    assert run_call(chat, tool, ["hey", "nova", "b.wav", "wav", 1.1, "tts-1-hd"])["format"] == "wav"
    first, second = api.requests()
    assert (first["path"], header(first, "authorization")) == ("/audio/speech", f"Bearer {KEY}")
    assert json.loads(first["body"]) == {"input": "hi", "model": "tts-x", "response_format": "mp3", "voice": "nobody"}
    assert second["body"] == ('{"input":"hey","model":"tts-1-hd","response_format":"wav",'
                              '"speed":1.100000023841858,"voice":"nova"}')


def test_tts_text_cap_counts_bytes(chat, api, workdir):
    tool = TtsAudioTool(KEY, base_url=api.url)
    api.script(AUDIO)
    assert run_call(chat, tool, {"text": "a" * 4096, "voice": "v", "output_path": "x.mp3"})["size_bytes"] == 15
    outcomes = run_calls(chat, tool, {"text": "a" * 4097, "voice": "v", "output_path": "y.mp3"},
                         {"text": "€" * 2000, "voice": "v", "output_path": "y.mp3"},
                         {"text": "", "voice": "v", "output_path": "y.mp3"}, "text")
    assert [str(each) for each in outcomes[:3]] == [
        "invalid input: tts: text length 4097 > cap 4096 (configurable via TtsConfig::with_max_text_len)",
        "invalid input: tts: text length 6000 > cap 4096 (configurable via TtsConfig::with_max_text_len)",
        "invalid input: tts: text must be non-empty"]
    assert str(outcomes[3]).startswith("invalid input: tts args: ")
    assert len(api.requests()) == 1


def test_tts_writes_only_where_the_schema_promises(chat, api, workdir, tmp_path):
    tool = TtsAudioTool(KEY, base_url=api.url)
    (workdir / "notes.txt").write_text("precious")
    (workdir / "old.mp3").write_bytes(b"old")
    (workdir / "link.mp3").symlink_to(tmp_path / "outside.mp3")
    os.mkfifo(workdir / "pipe.mp3")
    api.script(*[AUDIO] * 5)
    outcomes = run_calls(chat, tool, *[{"text": "t", "voice": "v", "output_path": path}
                                       for path in ("notes.txt", "old.mp3", "link.mp3", "missing/dir.mp3", "pipe.mp3")])
    texts = [each if isinstance(each, dict) else str(each) for each in outcomes]
    assert texts[0] == ("other: tts write notes.txt: refusing to replace an existing file whose name does not "
                        "end in .mp3")
    assert texts[1] == {"audio_path": "old.mp3", "format": "mp3", "size_bytes": 15}
    # A link or a FIFO named like audio is refused for what it is.
    for path, text in (("link.mp3", texts[2]), ("pipe.mp3", texts[4])):
        assert text == f"other: tts write {path}: refusing to replace something that is not a regular file"
    assert texts[3] == "other: tts write missing/dir.mp3: No such file or directory (os error 2)"
    assert (workdir / "notes.txt").read_text() == "precious"
    assert (workdir / "old.mp3").read_bytes() == b"ID3-audio-bytes"
    assert (tmp_path / "outside.mp3").read_bytes() == b"KEEP"
    [escape] = run_calls(chat, tool, {"text": "t", "voice": "v", "output_path": "../outside.mp3"})
    assert str(escape).startswith("other: path escapes sandbox: ")
    assert (tmp_path / "outside.mp3").read_bytes() == b"KEEP"
    assert len(api.requests()) == 5


def test_tts_refusal_reads_the_error_document(chat, api, workdir):
    api.script({"status": 400, "json": {"error": {"message": "Invalid voice", "type": "x", "param": None,
                                                  "code": None}}},
               {"status": 400, "headers": {"Content-Type": "text/plain"}, "pieces": [{"hex": "ff41"}]})
    tool = TtsAudioTool(KEY, base_url=api.url)
    outcomes = [str(run_calls(chat, tool, {"text": "t", "voice": "v", "output_path": "z.mp3"})[0]) for _ in range(2)]
    assert outcomes == ["provider error: tts 400: Invalid voice", "provider error: tts 400: \ufffdA"]
    assert not (workdir / "z.mp3").exists()


def transcript(chat, tool, arguments):
    """What the model reads of one call: a string result reaches it as the text itself."""
    plan = json.dumps({"plan": [[{"name": tool.name, "arguments": arguments}]], "answer": "done"})
    [content] = [message["content"] for message in ReactAgent(chat, [tool]).invoke(plan)["messages"]
                 if message["role"] == "tool"]
    return content


def form_of(request: dict) -> tuple[dict, dict]:
    """The text fields and the files of a recorded multipart request, as python-multipart reads them."""
    from python_multipart import parse_form
    body = request["body"].encode()
    fields, files = {}, {}
    parse_form({"Content-Type": header(request, "content-type"), "Content-Length": str(len(body))}, io.BytesIO(body),
               lambda field: fields.__setitem__(field.field_name.decode(), field.value.decode()),
               lambda file: files.__setitem__(file.field_name.decode(), file))
    return fields, files


# Holds what a careless form writer would mistake for a part boundary.
CLIP = "RIFF\r\n--\r\n----tarnwickwhisper\r\nContent-Disposition: x\r\n\r\nWAVE é".encode()


def test_whisper_upload_is_a_well_formed_form(chat, api, workdir):
    (workdir / "out" / "talk.MP3").write_bytes(CLIP)
    api.script({"json": {"text": "hello"}}, {"json": {"text": None, "x": 1}},
               {"headers": {"Content-Type": "text/plain; charset=iso-8859-1"}, "pieces": [{"hex": "706ce40a"}]})
    tool = WhisperTranscribeTool(KEY, "w-9", api.url + "/")
    assert transcript(chat, tool, {"audio_path": "out/talk.MP3"}) == "hello"
    assert run_call(chat, tool, ["out/talk.MP3", "de", "", "json"]) == {"text": None, "x": 1}
    assert transcript(chat, tool, {"audio_path": "out/talk.MP3", "response_format": "text"}) == "plä\n"
    first, second, _ = api.requests()
    assert (first["path"], header(first, "authorization")) == ("/audio/transcriptions", f"Bearer {KEY}")
    boundaries = [re.fullmatch(r"multipart/form-data; boundary=(----tarnwickwhisper[0-9a-f]{32})",
                               header(each, "content-type")).group(1) for each in (first, second)]
    assert boundaries[0] != boundaries[1]
    fields, files = form_of(first)
    assert fields == {"model": "w-9"}
    assert (files["file"].file_name, files["file"].file_object.getvalue()) == (b"talk.MP3", CLIP)
    assert f'filename="talk.MP3"\r\nContent-Type: audio/mpeg\r\n\r\n' in first["body"]
    assert first["body"].endswith(f"--{boundaries[0]}--\r\n")
    assert form_of(second)[0] == {"model": "w-9", "language": "de", "prompt": "", "response_format": "json"}


@pytest.mark.parametrize("name, content_type", [
    ("notes", "application/octet-stream"), ("mp3", "audio/mpeg"), ("clip.", "application/octet-stream"),
    ("clip.opus", "application/octet-stream"), ("a.M4A", "audio/mp4"), ("x.webm", "audio/webm"),
    ('we"ird\r\nname.wav', "audio/wav"),
])
def test_whisper_names_and_content_types(chat, api, workdir, name, content_type):
    (workdir / name).write_bytes(b"data")
    api.script({"json": {"text": "ok"}})
    assert transcript(chat, WhisperTranscribeTool(KEY, base_url=api.url), {"audio_path": name}) == "ok"
    [request] = api.requests()
    _, files = form_of(request)
    escaped = name.replace('"', "%22").replace("\r", "%0D").replace("\n", "%0A")
    assert files["file"].file_name == escaped.encode()
    assert f"Content-Type: {content_type}\r\n" in request["body"]


def test_whisper_uploads_only_regular_files_beneath_the_working_directory(chat, api, workdir, tmp_path):
    tool = WhisperTranscribeTool(KEY, base_url=api.url, max_file_size_bytes=10)
    (workdir / "big.wav").write_bytes(b"x" * 11)
    (workdir / "cap.wav").write_bytes(b"x" * 10)
    (workdir / "leak.wav").symlink_to(tmp_path / "outside.mp3")
    os.mkfifo(workdir / "pipe.wav")
    api.script({"json": {"text": "fits"}})
    assert transcript(chat, tool, {"audio_path": "cap.wav"}) == "fits"
    outcomes = run_calls(chat, tool, *[{"audio_path": path} for path in (
        "big.wav", "missing.wav", "leak.wav", "../outside.mp3", "pipe.wav", "out", "/dev/zero")], {"x": 1})
    texts = [str(each) for each in outcomes]
    assert texts[:7] == [
        "invalid input: whisper: file big.wav is 11 bytes (cap 10); refusing to upload",
        "invalid input: whisper read missing.wav: No such file or directory (os error 2)",
        "invalid input: whisper read leak.wav: path leads out of the working directory",
        "invalid input: whisper read ../outside.mp3: path leads out of the working directory",
        "invalid input: whisper read pipe.wav: not a regular file",
        "invalid input: whisper read out: Is a directory (os error 21)",
        "invalid input: whisper read /dev/zero: No such file or directory (os error 2)"]
    assert texts[7].startswith("invalid input: whisper args: ")
    assert len(api.requests()) == 1


def test_a_nul_in_a_file_name_is_refused_before_anything_is_sent(chat, api, workdir):
    (workdir / "a.wav").write_bytes(b"a")
    whisper = WhisperTranscribeTool(KEY, base_url=api.url)
    speech = TtsAudioTool(KEY, base_url=api.url)
    outcomes = run_calls(chat, whisper, {"audio_path": "a.wav\x00.secret"})
    outcomes += run_calls(chat, speech, {"text": "t", "voice": "v", "output_path": "a.wav\x00.mp3"})
    assert [str(each) for each in outcomes] == [
        "invalid input: whisper args: `audio_path` holds a NUL byte",
        "invalid input: tts args: `output_path` holds a NUL byte"]
    assert api.requests() == []
    assert (workdir / "a.wav").read_bytes() == b"a"


def test_whisper_replies(chat, api, workdir):
    (workdir / "a.wav").write_bytes(b"a")
    tool = WhisperTranscribeTool(KEY, base_url=api.url)
    api.script({"status": 502, "body": ""}, {"body": "1\n00:00 --> 00:01\nhi"},
               {"status": 429, "json": {"error": {"message": "slow"}}})
    outcomes = [str(run_calls(chat, tool, {"audio_path": "a.wav", "response_format": fmt})[0])
                for fmt in ("json", "srt", "verbose_json")]
    assert outcomes[0] == "provider error: whisper 502: "
    assert outcomes[1].startswith("other: whisper parse json: ")
    assert outcomes[2] == "provider error: whisper 429: slow"
