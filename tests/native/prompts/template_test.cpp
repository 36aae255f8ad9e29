/*
 * Renders short templates and compares the output, or the error text with its line and column,
 * against exact expected strings. Two helpers carry nearly all checks: one compiles and renders in
 * a single step, the other turns a thrown template error into its message, so compile and render
 * failures are tested alike. Tables of source and expected text run through them, mostly against
 * one shared constant context, and no test depends on another having run. The limit tests build
 * oversized or deeply nested templates and expect an error in place of exhausted memory or stack,
 * the last of them on a thread with a small stack.
 */
#include "tarnwick/prompts/template.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::prompts {
namespace {

using Json = nlohmann::json;

// Compile errors and render errors both leave through here as exceptions. The name "<string>"
// given to the compile step is what ends the positions in the expected messages, so changing it
// breaks every table that spells out a position.
std::string render(std::string_view source, const Json& context = Json::object()) {
  return Template::compile(source, "<string>").render(context);
}

// Only TemplateError is turned into text. An exception of another type passes through and fails
// the test by itself, so a limit that surfaced as std::bad_alloc would not count as a proper
// refusal.
std::string error_of(std::string_view source, const Json& context = Json::object()) {
  try {
    render(source, context);
  } catch (const TemplateError& error) {
    return error.what();
  }
  // Reached when nothing was thrown. The text matches no expected message, so a template that
  // renders when it should fail shows up as a mismatch that says so.
  return "(rendered)";
}

struct Case {
  std::string source;
  std::string expected;
};

// Each row is rendered inside its own try block, so a row that throws is reported with its source
// and the rows after it still run.
void expect_cases(const std::vector<Case>& cases, const Json& context) {
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(render(c.source, context), c.expected) << c.source;
    } catch (const TemplateError& error) {
      ADD_FAILURE() << c.source << " failed: " << error.what();
    }
  }
}

// Built once at namespace scope, before any test runs, so malformed JSON here would stop the whole
// test program. The values are picked for their edges: `big` is above the signed 64-bit range,
// `items` mixes letter case, `nums` is unsorted, and `nom` and `ключ` hold characters of more than
// one byte. Many expected outputs in the tables depend on these exact values and their order.
const Json kContext = Json::parse(R"({
  "name": "Ada", "n": 3, "x": 2.5, "big": 18446744073709551615, "flag": true, "nothing": null,
  "items": ["b", "a", "C"], "nums": [3, 1, 2], "user": {"name": "Lin", "tags": ["x", "y"]},
  "empty": [], "text": "  padded  ", "html": "<b>&\"'</b>", "nom": "Zoë", "ключ": "значение",
  "examples": [{"input": "2+2", "output": "4"}, {"input": "3*3", "output": "9"}]
})");

// Numbers follow Python's repr: 1e16 switches to an exponent while 0.0001 stays fixed and 1e-5
// becomes 1e-05. The unsigned value 18446744073709551615 does not fit a signed integer and prints
// as a double. Inside a list a string takes single quotes unless it holds an apostrophe, as in
// "it's"; at the top level it prints bare, and HTML is not escaped.
TEST(TemplateRender, PrintsValuesAsPythonDoes) {
  expect_cases({
      {"Hello {{ name }}!", "Hello Ada!"},
      {"{{ n }} {{ x }} {{ flag }} {{ nothing }}", "3 2.5 True None"},
      {"{{ big }}", "1.8446744073709552e+19"},
      {"{{ 1.0 }} {{ 1e16 }} {{ 0.0001 }} {{ 1e-5 }} {{ 123456789.125 }}", "1.0 1e+16 0.0001 1e-05 123456789.125"},
      {"{{ items }}", "['b', 'a', 'C']"},
      {"{{ user }}", "{'name': 'Lin', 'tags': ['x', 'y']}"},
      {"{{ [1, 'it\\'s', none, true] }}", "[1, \"it's\", None, True]"},
      {"{{ (1, 2) }} {{ (1,) }} {{ {'k': 1} }}", "(1, 2) (1,) {'k': 1}"},
      {"{{ html }}", "<b>&\"'</b>"},
      {"{{ 'a' 'b' }}{{ \"\\u00e9\\n\" }}", "ab\xC3\xA9\n"},
      {"{{ nom }} {{ ключ }}", "Zo\xC3\xAB значение"},
  }, kContext);
}

// Integer division rounds down and the remainder takes the divisor's sign: -7 // 2 is -4, and -7 %
// 3 is 2 because -7 = 3 * -3 + 2. `and` and `or` yield an operand, not a boolean, so `flag and n`
// prints 3. A slice past the end, `nums[5:]`, gives an empty list, whereas a single index past the
// end is an error.
TEST(TemplateRender, Expressions) {
  expect_cases({
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }}", "7 9 3 -4 1 2"},
      {"{{ 7 / 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ -n }} {{ x * 2 }}", "3.5 1024 0.5 -3 5.0"},
      {"{{ name ~ '-' ~ n }} {{ 'ab' * 3 }} {{ name + '!' }} {{ [1] + [2] }}", "Ada-3 ababab Ada! [1, 2]"},
      {"{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'a' in items }} {{ 'z' not in items }} {{ 'Ad' in name }}",
       "True False True True True"},
      {"{{ 'name' in user }} {{ 1 == 1.0 }} {{ true == 1 }} {{ [1, 2] == [1, 2] }} {{ user == user }}",
       "True True True True True"},
      {"{{ not flag }} {{ flag and n }} {{ nothing or 'd' }} {{ 'y' if flag else 'n' }}", "False 3 d y"},
      {"{{ user.name }} {{ user['tags'][1] }} {{ items[-1] }} {{ items.0 }} {{ name[0] }}", "Lin y C b A"},
      {"{{ items[1:] }} {{ items[::-1] }} {{ name[:2] }} {{ nums[5:] }}", "['a', 'C'] ['C', 'a', 'b'] Ad []"},
      {"{{ range(3) | list }} {{ range(1, 7, 2) | join(',') }} {{ range(3, 0, -1) | list }}",
       "[0, 1, 2] 1,3,5 [3, 2, 1]"},
  }, kContext);
}

TEST(TemplateRender, Filters) {
  expect_cases({
      {"{{ name | upper }} {{ name | lower }} {{ 'hello world' | title }} {{ 'hELLO' | capitalize }}",
       "ADA ada Hello World Hello"},
      {"{{ nom | upper }} {{ 'straße' | upper }}", "ZO\xC3\x8B STRASSE"},
      {"[{{ text | trim }}] {{ 'xxaxx' | trim('x') }}", "[padded] a"},
      {"{{ items | join(', ') }} {{ items | length }} {{ name | count }} {{ nom | length }}", "b, a, C 3 3 3"},
      {"{{ items | first }} {{ items | last }} {{ items | sort }} {{ nums | sort(reverse=true) }}",
       "b C ['a', 'b', 'C'] [3, 2, 1]"},
      {"{{ items | sort(case_sensitive=true) }} {{ nums | max }} {{ nums | min }} {{ nums | sum }}",
       "['C', 'a', 'b'] 3 1 6"},
      {"{{ items | reverse | list }} {{ name | reverse }} {{ 'a-b-a' | replace('a', 'o') }}",
       "['C', 'a', 'b'] adA o-b-o"},
      {"{{ '42' | int }} {{ '4.7' | int }} {{ 'x' | int(7) }} {{ '0x1f' | int(base=16) }} {{ '2.5' | float }}",
       "42 4 7 31 2.5"},
      {"{{ 2.5 | round }} {{ 3.5 | round }} {{ 2.675 | round(2) }} {{ 2.1 | round(method='ceil') }} {{ -3 | abs }} {{ (-3) | abs }}",
       "2.0 4.0 2.67 3.0 3 3"},
      {"{{ user | tojson }}", "{\"name\": \"Lin\", \"tags\": [\"x\", \"y\"]}"},
      {"{{ html | tojson }}", "\"\\u003cb\\u003e\\u0026\\\"\\u0027\\u003c/b\\u003e\""},
      {"{{ nom | tojson }} {{ [] | tojson }} {{ {'b': 1, 'a': none} | tojson }}", "\"Zo\\u00eb\" [] {\"a\": null, \"b\": 1}"},
      {"{{ [1, {'a': 2}] | tojson(indent=2) }}", "[\n  1,\n  {\n    \"a\": 2\n  }\n]"},
      {"{{ 'a\nb\n\nc' | indent(2) }}|{{ 'a\nb' | indent(first=true, width='> ') }}", "a\n  b\n\n  c|> a\n> b"},
      {"{{ user | items | list }}", "[('name', 'Lin'), ('tags', ['x', 'y'])]"},
      {"{{ n | string ~ '!' }} {{ 'one two  three' | wordcount }} {{ html | safe }}", "3! 3 <b>&\"'</b>"},
      {"{{ missing | default('dflt') }} {{ missing | d }}|{{ '' | default('e', true) }} {{ name | default('no') }}",
       "dflt |e Ada"},
  }, kContext);
}

// `defined` and `undefined` accept a missing variable or attribute without raising, although
// printing the same value is an error. A test may take its argument with or without parentheses,
// as `eq 3` and `gt(2)` show.
TEST(TemplateRender, Tests) {
  expect_cases({
      {"{{ name is defined }} {{ missing is defined }} {{ missing is undefined }} {{ user.age is defined }}",
       "True False True False"},
      {"{{ nothing is none }} {{ n is number }} {{ n is integer }} {{ x is float }} {{ name is string }}",
       "True True True True True"},
      {"{{ user is mapping }} {{ items is sequence }} {{ n is even }} {{ n is odd }} {{ 9 is divisibleby 3 }}",
       "True True False True True"},
      {"{{ n is eq 3 }} {{ n is gt(2) }} {{ 'b' is in items }} {{ 'abc' is lower }} {{ 'ABC' is upper }}",
       "True True True True True"},
      {"{{ n is not none }} {{ flag is true }} {{ flag is boolean }}", "True True True"},
  }, kContext);
}

// A `set` inside a loop does not reach the outer scope, so `total` still prints 0 after three
// additions. A filtered loop counts only the items it keeps: `nums` with `i > 1` leaves 3 and 2,
// so `loop.length` is 2 and the output is "32 22 ". In the `previtem` row the first item has no
// predecessor and falls back to '-', then the pairs run 3b and 1a. An inline `if` without an
// `else` prints nothing when false.
TEST(TemplateRender, LoopsConditionalsAndSet) {
  expect_cases({
      {"{% for e in examples %}Q: {{ e.input }} A: {{ e.output }}\n{% endfor %}", "Q: 2+2 A: 4\nQ: 3*3 A: 9\n"},
      {"{% for i in items %}{{ loop.index }}/{{ loop.length }}{{ ',' if not loop.last }}{% endfor %}", "1/3,2/3,3/3"},
      {"{% for i in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first }}{% endfor %}",
       "03True12False21False"},
      {"{% for i in nums %}{{ loop.previtem | default('-') }}{{ loop.cycle('a', 'b') }}{% endfor %}", "-a3b1a"},
      {"{% for i in empty %}x{% else %}none{% endfor %}", "none"},
      {"{% for k, v in user | items %}{{ k }}={{ v }};{% endfor %}", "name=Lin;tags=['x', 'y'];"},
      {"{% for k in user %}{{ k }} {% endfor %}", "name tags "},
      {"{% for c in nom %}[{{ c }}]{% endfor %}", "[Z][o][\xC3\xAB]"},
      {"{% for i in nums if i > 1 %}{{ i }}{{ loop.length }} {% endfor %}", "32 22 "},
      {"{% for row in [[1, 2], [3]] %}{% for v in row %}{{ v }}{% endfor %};{% endfor %}", "12;3;"},
      {"[{{ 'x' if false }}]", "[]"},
      {"{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}", "mid"},
      {"{% if missing is defined and missing %}x{% else %}guarded{% endif %}", "guarded"},
      {"{% set greeting = 'Hi ' ~ name %}{{ greeting }}", "Hi Ada"},
      {"{% set a, b = 1, 2 %}{{ a }}{{ b }}", "12"},
      {"{% set total = 0 %}{% for i in nums %}{% set total = total + i %}{% endfor %}{{ total }}", "0"},
      {"{% raw %}{{ not rendered }}{% endraw %}", "{{ not rendered }}"},
      {"a{# a comment #}b", "ab"},
  }, kContext);
}

// One line ending at the very end of the source is dropped, and no more than one: "line\n\n" keeps
// its first line feed, and "\r\n" counts as a single ending. A minus strips all the white space on
// its side, line feeds included, and inside a raw block it trims the kept text as well.
TEST(TemplateRender, WhitespaceControl) {
  expect_cases({
      {"a  {{- name -}}  b", "aAdab"},
      {"<ul>\n  {%- for i in items %}\n  <li>{{ i }}</li>\n  {%- endfor %}\n</ul>",
       "<ul>\n  <li>b</li>\n  <li>a</li>\n  <li>C</li>\n</ul>"},
      {"a\n{#- gone -#}\nb", "ab"},
      {"x {%+ if true %}y{% endif %}", "x y"},
      {"{% raw -%}  kept {{ x }}  {%- endraw %}", "kept {{ x }}"},
      {"line\n", "line"},
      {"line\n\n", "line\n"},
      {"line\r\n", "line"},
  }, kContext);
}

// Columns start at 1 and count characters, not bytes: in the row with `ключ2` the name is at
// column 8, where counting bytes would give 9 because ë takes two. A missing variable is reported
// at its name, a missing attribute at the dot, a missing item at the bracket, and an empty `first`
// at the filter's name.
TEST(TemplateRender, UndefinedIsStrict) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ missing }}", "undefined variable `missing` at line 1 column 4 in <string>"},
      {"a\n{% if missing %}x{% endif %}", "undefined variable `missing` at line 2 column 7 in <string>"},
      {"{% for i in missing %}{% endfor %}", "undefined variable `missing` at line 1 column 13 in <string>"},
      {"{{ missing.attr }}", "undefined variable `missing` at line 1 column 4 in <string>"},
      {"{{ user.age }}", "undefined attribute `age` at line 1 column 8 in <string>"},
      {"{{ user['age'] }}", "undefined item `age` at line 1 column 8 in <string>"},
      {"{{ items[7] }}", "undefined item `7` at line 1 column 9 in <string>"},
      {"{{ missing == 1 }}", "undefined variable `missing` at line 1 column 4 in <string>"},
      {"{{ missing ~ 'x' }}", "undefined variable `missing` at line 1 column 4 in <string>"},
      {"{{ missing | upper }}", "undefined variable `missing` at line 1 column 4 in <string>"},
      {"{{ empty | first }}", "undefined value at line 1 column 12 in <string>"},
      {"Zoë {{ ключ2 }}", "undefined variable `ключ2` at line 1 column 8 in <string>"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(error_of(source, kContext), expected) << source;
}

// A missing closer is reported one past the end of the source: "{{ name " has 8 characters, so the
// column is 9. An unterminated string or comment is reported where it opens, since that is the
// place to look.
TEST(TemplateCompile, SyntaxErrorsNameTheirPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ name ", "missing `}}` at line 1 column 9 in <string>"},
      {"{% if x %}open", "missing `endif` at line 1 column 15 in <string>"},
      {"{% for x in y %}", "missing `endfor` at line 1 column 17 in <string>"},
      {"{% endif %}", "unexpected `endif` at line 1 column 4 in <string>"},
      {"{% include 'other' %}", "unknown tag `include` at line 1 column 4 in <string>"},
      {"{% macro m(a=1, b) %}{% endmacro %}", "parameter without a default follows one with a default at line 1 column 17 in <string>"},
      {"{% macro m() %}", "missing `endmacro` at line 1 column 16 in <string>"},
      {"{% call m %}{% endcall %}", "expected a call at line 1 column 9 in <string>"},
      {"{% filter nosuch %}{% endfilter %}", "unknown filter `nosuch` at line 1 column 11 in <string>"},
      {"{{ x | nosuch }}", "unknown filter `nosuch` at line 1 column 8 in <string>"},
      {"{{ x is nosuch }}", "unknown test `nosuch` at line 1 column 9 in <string>"},
      {"{{ 'open }}", "unterminated string at line 1 column 4 in <string>"},
      {"{# never closed", "unclosed comment at line 1 column 1 in <string>"},
      {"{{ 1 + }}", "unexpected `}}` at line 1 column 8 in <string>"},
      {"{{ a b }}", "expected `}}`, found `b` at line 1 column 6 in <string>"},
      {"{{ 99999999999999999999 }}", "integer literal `99999999999999999999` out of range at line 1 column 4 in <string>"},
      {"{{ a ? b }}", "unexpected character `?` at line 1 column 6 in <string>"},
      {"{% raw %}x", "missing `endraw` at line 1 column 11 in <string>"},
  };
  // No context is passed. Unknown filters and tests are found while compiling, so `x | nosuch`
  // names the filter and never gets as far as the undefined `x`.
  for (const auto& [source, expected] : cases) EXPECT_EQ(error_of(source), expected) << source;
}

// A failing binary operator is reported at the operator itself: the plus after the 19-digit
// literal sits at column 24. Integer addition beyond the signed 64-bit range is an error here and
// does not turn into a float.
TEST(TemplateRender, OperationErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ 1 / 0 }}", "division by zero at line 1 column 6 in <string>"},
      {"{{ 9223372036854775807 + 1 }}", "integer overflow at line 1 column 24 in <string>"},
      {"{{ 'a' - 1 }}", "unsupported operand types for -: string and int at line 1 column 8 in <string>"},
      {"{{ user < 1 }}", "cannot compare map with int at line 1 column 11 in <string>"},
      {"{% for i in 5 %}{% endfor %}", "int is not iterable at line 1 column 13 in <string>"},
      {"{{ name() }}", "string is not callable at line 1 column 8 in <string>"},
      {"{% set a, b = [1] %}", "cannot unpack 1 values into 2 names at line 1 column 15 in <string>"},
      {"{{ name | replace('a') }}", "`replace` needs `old` and `new` at line 1 column 11 in <string>"},
      {"{{ name | join(q=1) }}", "`join` has no argument `q` at line 1 column 11 in <string>"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(error_of(source, kContext), expected) << source;
}

TEST(TemplateLimits, BoundWorkOutputAndNesting) {
  // One item above the limit, refused at the call to `range`, whose opening parenthesis is at
  // column 18.
  EXPECT_EQ(error_of("{% for i in range(1000001) %}{% endfor %}"),
            "range() of more than 1000000 items at line 1 column 18 in <string>");
  // The loop budget is shared by the whole nest. After 333 outer rounds the inner loops have used
  // 333 * (1000 + 2000) = 999000 iterations, so it gives out in the second loop, whose call is at
  // column 44, long before the nest would finish.
  EXPECT_EQ(error_of("{% for i in range(1000) %}{% for j in range(1000) %}{% for k in range(2) %}{% endfor %}"
                     "{% endfor %}{% endfor %}"),
            "loops ran more than 1000000 iterations at line 1 column 44 in <string>");
  EXPECT_EQ(error_of("{{ 'x' * 20000000 }}"), "string longer than 16777216 bytes at line 1 column 8 in <string>");
  // Every string here is only 36 * 5 = 180 bytes, far below the string limit, but 100000 of them
  // make 18000000 bytes of output.
  EXPECT_EQ(error_of("{% for i in range(100000) %}{{ 'abcdefghijklmnopqrstuvwxyz0123456789' * 5 }}{% endfor %}"),
            "output longer than 16777216 bytes at line 1 column 71 in <string>");
  // Doubling a string through top-level sets hits the string limit, not memory.
  std::string doubling = "{% set s = 'xxxxxxxx' %}";
  // The string starts at 8 bytes, so 21 doublings reach exactly 16777216 and the 22nd goes over.
  // Without the limit, 40 doublings would ask for 2^43 bytes.
  for (int step = 0; step < 40; ++step) doubling += "{% set s = s ~ s %}";
  EXPECT_NE(error_of(doubling).find("string longer than 16777216 bytes"), std::string::npos);
  // Deep brackets, long operator chains and deep blocks are refused at compile time.
  EXPECT_NE(error_of("{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}").find("nested deeper than 100"),
            std::string::npos);
  std::string chain = "{{ 1";
  // The chain has no brackets at all, so this checks that the depth of the operator tree is
  // bounded as well as the depth of parentheses.
  for (int step = 0; step < 5000; ++step) chain += " + 1";
  EXPECT_NE(error_of(chain + " }}").find("nested deeper than 100"), std::string::npos);
  std::string blocks;
  // The blocks are left unclosed on purpose: the depth error has to come before the end of the
  // source is reached, or the message would be about a missing `endif`.
  for (int step = 0; step < 200; ++step) blocks += "{% if true %}";
  EXPECT_NE(error_of(blocks).find("nested deeper than 100"), std::string::npos);
  // Sorting a large list in a loop runs out of steps instead of running for hours.
  EXPECT_NE(error_of("{% set xs = range(1000000) | list %}{% for i in range(1000) %}{% set y = xs | sort %}"
                     "{% endfor %}")
                .find("rendering took more than 100000000 steps"),
            std::string::npos);
}

// A macro call gives text, which is why `fact` passes its inner result through `int` before
// multiplying. Assigning to a namespace attribute outlives the loop, so `ns.count` reaches 3 + 1 +
// 2 = 6 where a plain `set` would stay at 0. The kept caller prints 23, the last item followed by
// its index. Filters on a filter block run left to right: Ada becomes ADA, then 4D4.
TEST(TemplateRender, MacrosCallBlocksAndNamespaces) {
  expect_cases({
      {"{% macro greet(who, punct='!') %}Hi {{ who }}{{ punct }}{% endmacro %}{{ greet(name) }} {{ greet(punct='?', who=n) }}",
       "Hi Ada! Hi 3?"},
      // A macro sees its arguments and the top level, not the loop it is called from.
      {"{% macro m() %}{{ name }}{{ i is defined }}{% endmacro %}{% for i in nums %}{{ m() }}{% endfor %}",
       "AdaFalseAdaFalseAdaFalse"},
      {"{% macro fact(k) %}{{ 1 if k <= 1 else k * fact(k - 1) | int }}{% endmacro %}{{ fact(5) }}", "120"},
      {"{% macro wrap() %}<{{ caller() }}>{% endmacro %}{% for i in nums %}{% call wrap() %}{{ i }}{% endcall %}{% endfor %}",
       "<3><1><2>"},
      {"{% macro each() %}{% for v in varargs %}{{ caller(v) }}{% endfor %}{% endmacro %}"
       "{% call(v) each(1, 2) %}[{{ v }}]{% endcall %}", "[1][2]"},
      {"{% set ns = namespace(count=0) %}{% for i in nums %}{% set ns.count = ns.count + i %}{% endfor %}{{ ns.count }}",
       "6"},
      {"{% set body %}{{ name }}!{% endset %}{{ body | upper }}", "ADA!"},
      // A loop or a caller kept past its loop stays valid (the render owns them).
      {"{% set ns = namespace() %}{% macro keep() %}{% set ns.c = caller %}{% endmacro %}"
       "{% for i in nums %}{% call keep() %}{{ i }}{{ loop.index }}{% endcall %}{% endfor %}{{ ns.c() }}",
       "23"},
      {"{% set ns = namespace() %}{% for i in nums %}{% set ns.l = loop %}{% endfor %}{{ ns.l.previtem }}", "1"},
      {"{% for n in [1, [2, [3]]] recursive %}{% if n is iterable %}{{ loop(n) }}{% else %}{{ n }}@{{ loop.depth }} "
       "{% endif %}{% endfor %}",
       "1@1 2@2 3@3 "},
      {"{% filter upper | replace('A', '4') %}{{ name }}{% endfilter %}", "4D4"},
      {"{{ user.get('name') }} {{ user.get('age', 1) }} {{ text.strip().upper() }} {{ 'a,b'.split(',') }}",
       "Lin 1 PADDED ['a', 'b']"},
  }, kContext);
}

// A method outside the supported set is reported as an undefined attribute at its dot, the same as
// a missing field. Extra positional arguments are an error for `m`, while the `each` macro in the
// test above accepts them because its body reads `varargs`. The message given to `raise_exception`
// comes out unchanged, with the position added.
TEST(TemplateRender, OnlyTheListedMethodsOfOurOwnValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ name.format(1) }}", "undefined attribute `format` at line 1 column 8 in <string>"},
      {"{{ items.append(1) }}", "undefined attribute `append` at line 1 column 9 in <string>"},
      {"{{ user.update({}) }}", "undefined attribute `update` at line 1 column 8 in <string>"},
      {"{% for i in nums %}{{ loop.__class__() }}{% endfor %}",
       "undefined attribute `__class__` at line 1 column 27 in <string>"},
      {"{{ n.bit_length() }}", "undefined attribute `bit_length` at line 1 column 5 in <string>"},
      {"{{ raise_exception('bad role: ' ~ name) }}", "bad role: Ada at line 1 column 19 in <string>"},
      {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}",
       "macro 'm' takes not more than 1 argument(s) at line 1 column 35 in <string>"},
      {"{% set n.x = 1 %}", "cannot assign attribute on non-namespace object at line 1 column 1 in <string>"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(error_of(source, kContext), expected) << source;
}

// The macros have no condition that ends the recursion, so only the engine's bounds can stop them.
// The output case writes 1000 * 20000 = 20000000 bytes, and the loop case runs 1001 * 1000 inner
// iterations, so both pass a limit that no single string or loop reaches by itself.
TEST(TemplateLimits, NewConstructsKeepTheBounds) {
  // Recursion through macros and callers ends at 100 calls, or earlier where
  // the frames are larger (deep bodies, sanitizer builds): the render bounds
  // its stack, and either error says the template nests too deeply.
  std::string deep = "{% macro m(k) %}";
  // The 90 blocks stay short of the 100 levels allowed at compile time, so the template gets as
  // far as rendering and it is the recursion that has to be stopped.
  for (int level = 0; level < 90; ++level) deep += "{% if true %}";
  deep += "{{ m(k + 1) }}";
  for (int level = 0; level < 90; ++level) deep += "{% endif %}";
  deep += "{% endmacro %}{{ m(0) }}";
  EXPECT_NE(error_of(deep).find("nested"), std::string::npos);
  EXPECT_NE(error_of("{% macro m() %}{{ caller() }}{% call m() %}x{% endcall %}{% endmacro %}{% call m() %}y{% endcall %}")
                .find("nested"),
            std::string::npos);
  // Output written inside macros counts against the one output limit.
  EXPECT_NE(error_of("{% macro m() %}{% for i in range(1000) %}{{ 'x' * 20000 }}{% endfor %}{% endmacro %}{{ m() }}")
                .find("output longer than 16777216 bytes"),
            std::string::npos);
  // Loops inside macros share the render's loop budget.
  EXPECT_NE(error_of("{% macro m() %}{% for i in range(1000) %}{% endfor %}{% endmacro %}"
                     "{% for i in range(1001) %}{{ m() }}{% endfor %}")
                .find("loops ran more than 1000000 iterations"),
            std::string::npos);
  // The loop rebinds one name, yet the namespaces still add up: 20000 rounds pass the namespace
  // limit while staying far below the loop limit.
  EXPECT_NE(error_of("{% for i in range(20000) %}{% set ns = namespace() %}{% endfor %}").find("more than 10000 namespaces"),
            std::string::npos);
  // 16000000 bytes still fit the string limit of 16777216, so it is the conversion to one list
  // item per character that must be refused.
  EXPECT_NE(error_of("{{ ('a' * 16000000) | list | length }}").find("list longer than 1000000 items"), std::string::npos);
  // A million commas split into 1000001 pieces, the last one empty, which is just one over the
  // list limit.
  EXPECT_NE(error_of("{{ ('a,' * 1000000).split(',') | length }}").find("list longer than 1000000 items"),
            std::string::npos);
}

// Runs `work` on a thread with a stack of `bytes`.
void on_small_stack(std::size_t bytes, void (*work)()) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, bytes);
  pthread_t thread;
  // `work` travels through the thread's void pointer argument and is cast back inside; POSIX
  // systems allow this for function pointers. It has to be a plain function or a lambda without
  // captures. If the thread cannot be created, ASSERT_EQ returns at once, so the join below never
  // sees an unset handle.
  ASSERT_EQ(pthread_create(&thread, &attributes, [](void* run) -> void* {
    reinterpret_cast<void (*)()>(run)();
    return nullptr;
  }, reinterpret_cast<void*>(work)), 0);
  // Waiting here keeps the expectations checked on the other thread within the running test.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(TemplateLimits, DeepRecursionFitsAOneMegabyteStack) {
  // The deepest templates: macros recursing through bodies nested to the
  // compile-time limit, and through call blocks. Each ends in an error, not
  // a crash, on a thread whose stack is 1 MiB.
  on_small_stack(std::size_t{1} << 20, [] {
    std::string deep = "{% macro m(k) %}";
    // With 95 blocks plus the macro and the extra brackets, each call goes down almost as far as
    // the compiler permits, which makes the stack used per call about as large as a template can
    // make it.
    for (int level = 0; level < 95; ++level) deep += "{% if true %}";
    deep += "{{ ((m(k + 1))) }}";
    for (int level = 0; level < 95; ++level) deep += "{% endif %}";
    deep += "{% endmacro %}{{ m(0) }}";
    EXPECT_NE(error_of(deep).find("nested"), std::string::npos);
    // The same endless recursion with a flat body, so that many light calls are tried as well as
    // fewer heavy ones.
    EXPECT_NE(error_of("{% macro m(k) %}{{ m(k + 1) }}{% endmacro %}{{ m(0) }}").find("nested"),
              std::string::npos);
  });
}

// An array or null context is accepted, not rejected: plain text renders, and looking up a name
// gives the ordinary undefined-variable error, not a complaint about the context's type.
TEST(TemplateRender, ContextOtherThanAnObjectMeansNoVariables) {
  EXPECT_EQ(render("plain", Json::array()), "plain");
  EXPECT_EQ(error_of("{{ a }}", Json(nullptr)), "undefined variable `a` at line 1 column 4 in <string>");
}

}  // namespace
}  // namespace tarnwick::prompts
