"""tarnwick.evaluators.PiiScrubber: the choice of patterns (built-in, plus
custom, custom only), the Luhn switch, the replacement records, argument
errors, and the same scrubber driving PiiScrubbingChat (checked on what the
fake service received)."""
import os
import signal
import threading
import time

import pytest

from tarnwick.evaluators import PiiScrubber
from tarnwick.providers import OpenAIChat, PiiScrubbingChat

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)
from thread_ticks import ticks_while

# Fails the Luhn test: stays unless the test is off.
NOT_LUHN = "4111111111111112"
LUHN = "4111111111111111"


def scrubbed(scrubber, text):
    return scrubber.scrub(text)["scrubbed"]


def test_surface():
    assert PiiScrubber.__module__ == "tarnwick.evaluators"
    assert PiiScrubber.__text_signature__ == "(extra_patterns=None, only_custom=False, validate_luhn=True)"
    assert PiiScrubber.__doc__.startswith("PII scrubber.")
    assert PiiScrubber.scrub.__text_signature__ == "($self, text)"
    assert sorted(name for name in vars(PiiScrubber) if not name.startswith("__")) == ["scrub"]
    with pytest.raises(TypeError):
        type("Sub", (PiiScrubber,), {})


def test_built_in_kinds_and_records():
    text = ("key AKIAABCDEFGHIJKLMNOP mail ann@example.com ssn 123-45-6789 card 4111 1111 1111 1111 "
            "ip 10.0.0.1 v6 2001:0db8:85a3:0000:0000:8a2e:0370:7334")
    result = PiiScrubber().scrub(text)
    assert list(result) == ["scrubbed", "replacements"]
    kinds = [replacement["kind"] for replacement in result["replacements"]]
    assert kinds == ["AWS_ACCESS_KEY", "EMAIL", "SSN", "CREDIT_CARD", "IPV4", "IPV6"]
    for replacement in result["replacements"]:
        assert list(replacement) == ["kind", "original", "redacted", "start"]
        assert replacement["redacted"] == f"<{replacement['kind']}>"
        assert text.encode()[replacement["start"]:].startswith(replacement["original"].encode())
    starts = [replacement["start"] for replacement in result["replacements"]]
    assert starts == sorted(starts)
    assert "<EMAIL>" in result["scrubbed"] and "ann@example.com" not in result["scrubbed"]


def test_luhn_switch():
    assert scrubbed(PiiScrubber(), f"n {NOT_LUHN} x") == f"n {NOT_LUHN} x"
    assert scrubbed(PiiScrubber(validate_luhn=False), f"n {NOT_LUHN} x") == "n <CREDIT_CARD> x"
    assert scrubbed(PiiScrubber(), f"n {LUHN} x") == "n <CREDIT_CARD> x"


def test_only_custom():
    assert PiiScrubber(only_custom=True).scrub("ann@example.com") == {"scrubbed": "ann@example.com",
                                                                       "replacements": []}
    custom = PiiScrubber([("TICKET", r"TCK-\d+")], only_custom=True)
    assert scrubbed(custom, "ann@example.com TCK-12") == "ann@example.com <TICKET>"


def test_custom_patterns_come_after_the_built_in_ones():
    # "example" overlaps the e-mail match, which the earlier built-in pattern keeps.
    overlapping = [("WORD", r"example")]
    assert scrubbed(PiiScrubber(overlapping), "ann@example.com") == "<EMAIL>"
    assert scrubbed(PiiScrubber(overlapping, only_custom=True), "ann@example.com") == "ann@<WORD>.com"
    # Two custom patterns: the earlier wins where they overlap; a lower-case kind is kept as given.
    both = PiiScrubber([("ticket", r"TCK-\d+"), ("NUMBER", r"\d+")], only_custom=True)
    assert scrubbed(both, "TCK-12 and 34") == "<ticket> and <NUMBER>"


def test_custom_credit_card_kind_is_luhn_filtered():
    custom = [("CREDIT_CARD", r"\d{16}")]
    assert scrubbed(PiiScrubber(custom, only_custom=True), f"{NOT_LUHN} {LUHN}") == f"{NOT_LUHN} <CREDIT_CARD>"
    assert scrubbed(PiiScrubber(custom, True, False), f"{NOT_LUHN}") == "<CREDIT_CARD>"


def test_start_is_a_byte_offset():
    result = PiiScrubber().scrub("é ann@example.com")
    assert result["replacements"][0]["start"] == 3
    assert "é ann@example.com".index("ann") == 2


def test_empty_text():
    assert PiiScrubber().scrub("") == {"scrubbed": "", "replacements": []}


@pytest.mark.parametrize("patterns, message", [
    ([("OK", "a+"), ("BAD", "(ab")], r"^invalid regex `\(ab`: missing \): \(ab$"),
    ([("LOOK", "a(?=b)")], r"^invalid regex `a\(\?=b\)`: .+"),
])
def test_bad_custom_pattern(patterns, message):
    with pytest.raises(ValueError, match=message):
        PiiScrubber(patterns)


@pytest.mark.parametrize("arguments, message", [
    ({"extra_patterns": (pair for pair in [("A", "a")])},
     "argument 'extra_patterns': 'generator' object cannot be converted to 'Sequence'"),
    ({"extra_patterns": [["A", "a"]]}, "argument 'extra_patterns': 'list' object cannot be converted to 'PyTuple'"),
    ({"extra_patterns": [("A", 1)]}, "argument 'extra_patterns': 'int' object cannot be converted to 'PyString'"),
    ({"extra_patterns": "A"}, "argument 'extra_patterns': Can't extract `str` to `Vec`"),
    ({"only_custom": 1}, "argument 'only_custom': 'int' object cannot be converted to 'PyBool'"),
    ({"validate_luhn": None}, "argument 'validate_luhn': 'NoneType' object cannot be converted to 'PyBool'"),
])
def test_argument_errors(arguments, message):
    with pytest.raises(TypeError) as raised:
        PiiScrubber(**arguments)
    assert str(raised.value) == message


def test_a_pair_of_another_length():
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        PiiScrubber([("A", "a", "b")])


def test_scrub_argument_errors():
    with pytest.raises(TypeError, match="^argument 'text': 'bytes' object cannot be converted to 'PyString'$"):
        PiiScrubber().scrub(b"x")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'text'"):
        PiiScrubber().scrub()


def test_one_scrubber_on_four_threads():
    scrubber = PiiScrubber([("TICKET", r"TCK-\d+")])
    texts = [f"user{index}@example.com paid with {LUHN}, ticket TCK-{index}" for index in range(200)]
    expected = [scrubber.scrub(text) for text in texts]
    results: dict[int, list] = {}

    def work(worker):
        results[worker] = [scrubber.scrub(text) for text in texts]

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(results[worker] == expected for worker in range(4))


def test_a_long_scrub_lets_other_threads_run():
    text = "word ann@example.com " * 200_000  # 4 MB
    result, ticks = ticks_while(lambda: PiiScrubber().scrub(text))
    assert len(result["replacements"]) == 200_000
    assert ticks > 0


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1")


def sent_user_texts(fake):
    return [message["content"] for body in fake.bodies() for message in body["messages"]]


def test_pii_scrubbing_chat_takes_a_custom_scrubber(fake, chat):
    fake.script(completion())
    scrubber = PiiScrubber([("TICKET", r"TCK-\d+")], only_custom=True)
    PiiScrubbingChat(chat, scrubber=scrubber).invoke([{"role": "user", "content": "ann@example.com TCK-77"}])
    assert sent_user_texts(fake) == ["ann@example.com <TICKET>"]


def test_pii_scrubbing_chat_takes_the_luhn_switch(fake, chat):
    fake.script(completion())
    PiiScrubbingChat(chat, scrubber=PiiScrubber(validate_luhn=False)).invoke(
        [{"role": "user", "content": f"card {NOT_LUHN}"}])
    assert sent_user_texts(fake) == ["card <CREDIT_CARD>"]


@pytest.mark.parametrize("text", [
    "mail ann@example.com or call +1 (555) 123-4567", f"cards {LUHN} and {NOT_LUHN}", "ip 192.168.1.20 ssn 078-05-1120",
    "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_value-1 and AKIAABCDEFGHIJKLMNOP", "plain text, nothing here",
])
def test_default_scrubber_matches_the_chat_decorators_table(fake, chat, text):
    # The decorator without a scrubber uses the built-in table: the oracle of PiiScrubber().
    fake.script(completion())
    PiiScrubbingChat(chat).invoke([{"role": "user", "content": text}])
    assert sent_user_texts(fake) == [scrubbed(PiiScrubber(), text)]


def test_pii_scrubbing_chat_refuses_other_objects(chat):
    with pytest.raises(TypeError, match="^'str' object cannot be converted to 'PiiScrubber'$"):
        PiiScrubbingChat(chat, scrubber="x")


@pytest.mark.parametrize("text, expected", [
    ("電話555-123-4567", "電話<PHONE>"),
    ("電話５５５-１２３-４５６７", "電話<PHONE>"),
    ("โทร555-123-4567", "โทร<PHONE>"),
    ("전화555-123-4567", "전화<PHONE>"),
    ("メールann@example.comです", "メール<EMAIL>です"),
    ("番号123-45-6789", "番号<SSN>"),
    ("IPは10.0.0.1です", "IPは<IPV4>です"),
    ("abc555-123-4567", "abc555-123-4567"),  # inside a Latin word: no boundary
])
def test_pii_glued_to_scripts_written_without_spaces_is_scrubbed(text, expected):
    assert scrubbed(PiiScrubber(), text) == expected


def stop_after_ctrl_c(text: str, delay_s: float) -> float | None:
    """Seconds from a Ctrl-C sent `delay_s` into a scrub of `text` to the
    scrub's end; None when the scrub ended before the signal was sent."""
    sent_at = []

    def interrupt():
        time.sleep(delay_s)
        sent_at.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    with pytest.raises(KeyboardInterrupt):
        try:
            PiiScrubber().scrub(text)
        finally:
            ended = time.monotonic()
            sender.join()
    return ended - sent_at[0] if sent_at[0] < ended else None


def test_ctrl_c_stops_a_scrub_of_a_long_text():
    """Ctrl-C sent a tenth of the way into a scrub of a long text ends it
    well before the scrub would have ended, against the time of a twentieth
    of the text timed just before in the same process: a busy machine or a
    sanitizer slows both alike. A pattern's search of the text between two
    of its matches is not interrupted (one that matches nothing searches the
    whole text at once), so the scrub ends within one such search of the
    signal, not at once. A sender held off past the scrub's end tells
    nothing."""
    line = "Call 555-123-4567 or mail ann@example.com about card 4111111111111111 from 10.0.0.1; the rest is prose.\n"
    text = line * (10_000_000 // len(line))
    twentieth = text[:len(text) // 20]
    for _ in range(3):
        started = time.monotonic()
        PiiScrubber().scrub(twentieth)
        twentieth_s = time.monotonic() - started
        stop_s = stop_after_ctrl_c(text, 2 * twentieth_s)
        if stop_s is not None:
            break
    assert stop_s is not None, "the signal never came while a scrub ran"
    # A scrub that went on past Ctrl-C would take eighteen twentieths more.
    assert stop_s < 8 * twentieth_s, (stop_s, twentieth_s)
