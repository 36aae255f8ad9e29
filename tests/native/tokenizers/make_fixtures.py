"""Writes the expected token ids that tokenizers_tests compares against.

The ids come from the reference encoder (PyPI tiktoken, see reference.py),
built from the same npm tables the library embeds. Run once after changing
the corpus; the output is committed:

    python3 tests/native/tokenizers/make_fixtures.py

For a larger differential run that is not committed, write many random cases
elsewhere and point the test at them:

    python3 tests/native/tokenizers/make_fixtures.py --random 20000 --seed 7 --out /tmp/ids.json
    TARNWICK_TOKEN_FIXTURES=/tmp/ids.json build/dev/tests/native/tokenizers/tokenizers_tests
"""
from __future__ import annotations

import argparse
import json
import pathlib
import random

import reference

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_OUT = HERE / "fixtures" / "token_ids.json"

CURATED = [
    "",
    "hello world",
    "Hello, World! How's it going? I'm fine; they've said we'll see, you'd know.",
    "HELLO WORLD'S END'LL",
    "HelloWorld camelCaseIdentifier XMLHttpRequest getHTTPResponseCode",
    "don't DON'T Don'T don\u2019t 'S 's 'sx 'ſ 'ſx 'Re 'rE 'LL 'lL 'VE 'D",
    "It's 5 o'clock: 12:45:07, 3.14159, 1,234,567.89 and 1e-10 or 0x1F.",
    "1 12 123 1234 12345 123456 1234567 ٣٤٥٦ ²³ ⅢⅣ ①②③④",
    "   leading spaces\ttabs\t\tand trailing   ",
    "line one\nline two\r\nline three\n\n\nfour\r\r\n  \n\t\n end",
    "x  \n\n y\n \n  z    \n",
    "    ",
    "\n",
    " \n ",
    "a\u00a0b\u2003c\u3000d\u0085e\u2028f\u1680g",
    "def fibonacci(n: int) -> int:\n    if n < 2:\n        return n\n    return fibonacci(n - 1) + fibonacci(n - 2)\n",
    "for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; } // dot product\n/* block */\n",
    "<div class=\"x\"><a href='https://example.com/path?q=1&r=2'>link</a></div>",
    "path/to/file.txt ../up//double///triple //\n// comment\n/slash/\r\n/",
    "{\"key\": [1, 2.5, null, true], \"nested\": {\"a\": \"b\"}}",
    "我们今天去公园散步，天气很好。日本語のテキストとカタカナ、ひらがな。한국어 문장입니다.",
    "Ünïcödé façade naïve café résumé Ångström Øre ſtrange ǅemal ʰaspirated",
    "Русский текст с ЗАГЛАВНЫМИ буквами. Ελληνικά κείμενα. עברית. العربية مرحبا",
    "combining: e\u0301 a\u0300\u0301 \u0301start A\u0308BC \u20dd ! \u0301 x\u0301Y",
    "emoji: 😀😃😄 👍🏽 👨‍👩‍👧‍👦 🇺🇸 ❤️ ✨🔥 🤖🚀",
    "<|endoftext|>",
    "before<|endoftext|>after <|endoftext|> <|endofprompt|><|fim_prefix|>a<|fim_middle|>b<|fim_suffix|>",
    "<|endoftext| <endoftext|> <|ENDOFTEXT|> <|<|endoftext|>|>",
    "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
    "=" * 300,
    " " * 200 + "x",
    "\n" * 150,
    "ab" * 200,
    "a" * 1000,
    "The quick brown fox jumps over the lazy dog. " * 20,
    "Mixed: naïve-approach_v2.0 (beta) — “quoted” ‘single’ … ellipsis · middle dot",
    "tab\tseparated\tvalues\t1\t2\t3\n",
    "$100 €50 ¥1000 £20 ₹500 #hashtag @mention ~tilde `backtick` ^caret |pipe|",
    "\x00\x01\x02\x1f control \x7f del",
    "ǅungla ǈ ǋ ʰʱʲ ᴬᴮ ꜰ Ⅰ ǅǅ ǲ",
    "'s 't 're 've 'm 'll 'd",
    "'S 'T 'RE 'VE 'M 'LL 'D",
    "ABC'S DEF'll ghi'RE JKL'ſ",
    "\u2019s curly apostrophe",
    # Letters and digits new in Unicode 16 (Egyptian hieroglyphs, Garay).
    "93\U00013992'rRm \U00010D40\U00010D41'x \U00010D50\U00010D70's",
]

# Pools of characters for the random cases, chosen to exercise the split rules.
POOLS = [
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "0123456789",
    "      \t\n\r",
    "'''srtevmldSRTEVMLDſ",
    ".,;:!?-_()[]{}<>/\\\"#$%&*+=@^`|~",
    "éèêëàâäôöûüçñßøåæÉÈÀÇÑØÅ",
    "\u0300\u0301\u0302\u0308\u0327\u20dd\u0903\u093e",
    "你好世界中文字符日本語カタカナひらがな한국어",
    "😀😃👍🏽👨‍👩‍👧❤️✨🔥🤖",
    "ǅǈǋʰʱʲᴬᴮꜰ",
    "²³¹½¼①②ⅢⅣ٣٤",
    "\u00a0\u2003\u3000\u0085\u2028\u2029\u1680\u200b\ufeff",
    "АБВабвΑΒΓαβγ",
]


def random_text(rng: random.Random) -> str:
    pieces = []
    for _ in range(rng.randint(1, 40)):
        roll = rng.random()
        if roll < 0.04:
            pieces.append(rng.choice(["<|endoftext|>", "<|fim_prefix|>", "<|endofprompt|>", "<|endoftext"]))
        elif roll < 0.08:
            # Any code point outside the surrogates.
            code_point = rng.randrange(0x110000 - 0x800)
            if code_point >= 0xD800:
                code_point += 0x800
            pieces.append(chr(code_point))
        else:
            pool = rng.choice(POOLS)
            pieces.append("".join(rng.choice(pool) for _ in range(rng.randint(1, 6))))
    return "".join(pieces)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--random", type=int, default=300, help="number of random cases after the curated ones")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT)
    options = parser.parse_args()

    rng = random.Random(options.seed)
    texts = CURATED + [random_text(rng) for _ in range(options.random)]
    encoders = {name: reference.load(name) for name in reference.ENCODINGS}
    cases = []
    for text in texts:
        tokens = {name: encoder.encode(text, allowed_special="all") for name, encoder in encoders.items()}
        cases.append({"text": text, "tokens": tokens})
    options.out.parent.mkdir(parents=True, exist_ok=True)
    with options.out.open("w", encoding="utf-8") as out:
        out.write('{"cases":[\n')
        out.write(",\n".join(json.dumps(case, ensure_ascii=False, separators=(",", ":")) for case in cases))
        out.write("\n]}\n")


if __name__ == "__main__":
    main()
