#include "tarnwick/html/passes.hpp"

#include "scan.hpp"

namespace tarnwick::html {
namespace {

using detail::kNone;

// One pass: the text with some of its ranges replaced, built as the scan
// goes; the passes run one after another over each other's output, since
// their order shows in the result ("</li<br>>" is a closing li tag once the
// br pass has made it "</li\n>").
class Pass {
 public:
  explicit Pass(std::string& text) : text_(text) {}

  // Copies the text before `begin`, then `replacement`, and goes on at `end`.
  void replace(std::size_t begin, std::size_t end, std::string_view replacement) {
    if (!is_started_) {
      out_.reserve(text_.size());
      is_started_ = true;
    }
    out_.append(text_, kept_until_, begin - kept_until_);
    out_.append(replacement);
    kept_until_ = end;
  }

  // Puts the result in place of the text; a pass that replaced nothing
  // leaves it untouched.
  void finish() {
    if (!is_started_) return;
    out_.append(text_, kept_until_, std::string::npos);
    text_.swap(out_);
  }

 private:
  std::string& text_;
  std::string out_;
  std::size_t kept_until_ = 0;
  bool is_started_ = false;
};

// Calls `on_start_tag(at, after)` for each start tag "<name\b[^>]*>" of
// `text` from `from` on, left to right; it returns where the search goes
// on, or kNone to stop. Once no ">" follows, no later start tag can match.
template <typename OnStartTag>
void for_each_start_tag(std::string_view text, std::string_view name, std::size_t from, OnStartTag&& on_start_tag) {
  for (std::size_t at = detail::next_open_bracket(text, from); at != kNone;) {
    bool has_close_bracket = true;
    const std::size_t after = detail::match_start_tag(text, at, name, has_close_bracket);
    if (!has_close_bracket) return;
    if (after == kNone) {
      at = detail::next_open_bracket(text, at + 1);
      continue;
    }
    const std::size_t resume = on_start_tag(at, after);
    if (resume == kNone) return;
    at = detail::next_open_bracket(text, resume);
  }
}

// "<name\b[^>]*>" replaced by a line feed.
void break_start_tags(std::string& text, std::string_view name) {
  const std::string_view view = text;
  Pass pass(text);
  for_each_start_tag(view, name, 0, [&](std::size_t at, std::size_t end) {
    pass.replace(at, end, "\n");
    return end;
  });
  pass.finish();
}

// "</name\s*>" replaced by a line feed.
void break_end_tags(std::string& text, std::string_view name) {
  const std::string_view view = text;
  Pass pass(text);
  for (std::size_t at = detail::next_open_bracket(view, 0); at != kNone;) {
    const std::size_t end = detail::match_end_tag(view, at, name);
    if (end == kNone) {
      at = detail::next_open_bracket(view, at + 1);
      continue;
    }
    pass.replace(at, end, "\n");
    at = detail::next_open_bracket(view, end);
  }
  pass.finish();
}

}  // namespace

std::optional<Element> find_element(std::string_view html, std::string_view name, std::size_t from) {
  std::optional<Element> found;
  for_each_start_tag(html, name, from, [&](std::size_t at, std::size_t content) {
    std::size_t end = kNone;
    // Without an end tag after this start tag, none follows a later one
    // either: the first start tag decides.
    const std::size_t content_end = detail::find_end_tag(html, content, name, end);
    if (content_end != kNone) found = Element{at, content, content_end, end};
    return kNone;
  });
  return found;
}

void remove_elements(std::string& text, std::string_view name) {
  const std::string_view view = text;
  Pass pass(text);
  std::size_t from = 0;
  while (const std::optional<Element> element = find_element(view, name, from)) {
    pass.replace(element->begin, element->end, " ");
    from = element->end;
  }
  pass.finish();
}

void remove_comments(std::string& text) {
  const std::string_view view = text;
  Pass pass(text);
  for (std::size_t at = view.find("<!--"); at != kNone;) {
    const std::size_t close = view.find("-->", at + 4);
    if (close == kNone) break;
    pass.replace(at, close + 3, " ");
    at = view.find("<!--", close + 3);
  }
  pass.finish();
}

void break_at_tags(std::string& text, std::string_view name) {
  break_start_tags(text, name);
  break_end_tags(text, name);
}

void drop_tags(std::string& text, std::string_view replacement) {
  const std::string_view view = text;
  Pass pass(text);
  for (std::size_t at = detail::next_open_bracket(view, 0); at != kNone;) {
    if (at + 1 < view.size() && view[at + 1] == '>') {  // "<>" holds no tag
      at = detail::next_open_bracket(view, at + 1);
      continue;
    }
    const std::size_t close = view.find('>', at + 1);
    if (close == kNone) break;
    pass.replace(at, close + 1, replacement);
    at = detail::next_open_bracket(view, close + 1);
  }
  pass.finish();
}

}  // namespace tarnwick::html
