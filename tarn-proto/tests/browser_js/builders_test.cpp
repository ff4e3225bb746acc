// The page-script builders as text: how arguments enter each script, the
// texts the hosts rely on, and that no argument can change a script beyond
// its own literal. Running the scripts in a page is the browser engine's
// test suite's business.

#include "tarn_proto/browser_js.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <regex>

using namespace tarn_proto::browser_js;

namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Placeholders a template left unfilled ("__SEL__"); the page global
// window.__tarnLog is not one.
bool has_placeholder(const std::string& script) {
  static const std::regex kPlaceholder("__[A-Z]+__");
  return std::regex_search(script, kPlaceholder);
}

TEST(JsonString, EscapesLikeTheJsonWriter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\u00e9\u2028\U0001F600", "\"\u00e9\u2028\U0001F600\""},
      {"</script>", R"("</script>")"},
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},  // not UTF-8: U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json_string(in), want) << in;
}

TEST(Number, FixedNotationShortestAndFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string_view> cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {-20, "-20"},
      {0, "0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-1.5e-5, "-0.000015"},
      {std::nan(""), "0"},
      {inf, "0"},
      {-inf, "0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(number(in), want) << in;
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   -std::numeric_limits<double>::max(), 0.1 + 0.2}) {
    const std::string s = number(v);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(TargetSelector, ReferencesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"e7", R"([data-tarn-ref="e7"])"},
      {"e1234567890", R"([data-tarn-ref="e1234567890"])"},
      {"e", "e"},
      {"E7", "E7"},
      {"e7x", "e7x"},
      {"ref=e7", "ref=e7"},
      {"", ""},
      {"#main > a", "#main > a"},
      {"e\xd9\xa3", "e\xd9\xa3"},  // a non-ASCII digit is no digit here
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(target_selector(in), want) << in;
}

TEST(WrapExpr, ExpressionVerbatimOnLinesOfItsOwn) {
  const std::string w = wrap_expr("1+1 // sum");
  // The comment ends at the line feed; what follows still closes the call.
  EXPECT_NE(w.find("(1+1 // sum\n)"), std::string::npos) << w;
  EXPECT_EQ(count(w, "\n"), 1u);
  EXPECT_TRUE(w.starts_with("(function(r){")) << w;
  EXPECT_TRUE(w.ends_with("})())")) << w;
  // The fixed answer for a value without any text form.
  EXPECT_NE(w.find(R"('{"ok":false,"e":"result cannot be serialized"}')"), std::string::npos);
  // Placeholder-looking text of the expression is left alone.
  EXPECT_NE(wrap_expr("__EXPR__").find("(__EXPR__\n)"), std::string::npos);
}

TEST(WrapStatements, IndirectEvalOfTheSourceLiteral) {
  const std::string src = "var a = 2;\n a * 3 // \"six\"";
  EXPECT_EQ(wrap_statements(src), wrap_expr("(0,eval)(" + json_string(src) + ")"));
  // The source is a string literal: its line feeds cannot end anything.
  EXPECT_EQ(count(wrap_statements(src), "\n"), 1u);
}

TEST(BoundedExpr, TheCodeOnItsOwnAndTheBoundInItsOnePlace) {
  // The page's own evaluator, or null where it has none.
  const std::string w = bounded_expr("1+1 // sum", 12345, Evaluator::page);
  EXPECT_EQ(w, "typeof __tarnEval === 'function' ? __tarnEval(0, () => (\n1+1 // sum\n), 12345) : null");
  // A comma expression is one body: its value is its last operand's.
  EXPECT_NE(bounded_expr("a, b", 1, Evaluator::page).find("(0, () => (\na, b\n), 1)"), std::string::npos);
  // Placeholder-looking text of the expression is left alone.
  EXPECT_NE(bounded_expr("__MAX__", 1, Evaluator::page).find("(\n__MAX__\n)"), std::string::npos);
  // A caller's script is a literal: its line feeds and quotes end nothing.
  const std::string src = "var a = 2;\n a * 3 // \"six\"";
  EXPECT_EQ(bounded_script(src, 7, Evaluator::page),
            "typeof __tarnEval === 'function' ? __tarnEval(1, " + json_string(src) + ", 7) : null");
  // Brought along: the evaluator the page is given, called at once.
  std::string script = evaluator_script();
  ASSERT_TRUE(script.ends_with(")();"));
  script.resize(script.size() - 1);
  EXPECT_EQ(bounded_script(src, 7, Evaluator::brought), script + "(1, " + json_string(src) + ", 7)");
  EXPECT_EQ(bounded_expr("x", 7, Evaluator::brought), script + "(0, () => (\nx\n), 7)");
  EXPECT_FALSE(has_placeholder(script));
  // It defines a global the page cannot replace, and takes what it uses
  // when it runs.
  EXPECT_NE(script.find("writable: false, enumerable: false, configurable: false"), std::string::npos);
  EXPECT_NE(script.find("const globalEval = G.eval, F = Function;"), std::string::npos);
}

TEST(BoundedExpr, AMarkedEvaluationTellsTheEngineThroughABindingThePageNeverSees) {
  EXPECT_EQ(tell_binding("__tarnEval_AB12"), "__tarnEval_AB12_tell");
  // The mark is the call's last argument, only when given.
  EXPECT_EQ(bounded_expr("1", 9, Evaluator::page, "E", 42), "typeof E === 'function' ? E(0, () => (\n1\n), 9, 42) : null");
  EXPECT_EQ(bounded_script("1", 9, Evaluator::page, "E", 7), "typeof E === 'function' ? E(1, \"1\", 9, 7) : null");
  EXPECT_TRUE(bounded_expr("1", 9, Evaluator::brought, "E", 3).ends_with("(0, () => (\n1\n), 9, 3)"));
  // Or a function of it, one text for every mark, which the page compiles once.
  EXPECT_EQ(bounded_function("1", 9, Evaluator::page, "E"),
            "(tarnMark) => typeof E === 'function' ? E(0, () => (\n1\n), 9, tarnMark) : null");
  EXPECT_TRUE(bounded_function("1", 9, Evaluator::brought, "E").ends_with(")()(0, () => (\n1\n), 9, tarnMark)"));
  // The evaluator takes the binding off the global as it is made, before
  // any script of the page's runs.
  const std::string script = evaluator_script("E");
  EXPECT_NE(script.find("if (typeof G.E_tell === 'function') tell = G.E_tell;\n    delete G.E_tell;"), std::string::npos);
  EXPECT_FALSE(has_placeholder(script));
}

// An evaluator brought to the engine's own world (to a document there
// before its world had one) is the one put in place there, with what tells
// the engine that a write of its work runs the page's code; brought to a
// page's world, it has none of that.
TEST(BoundedExpr, AnEvaluatorBroughtToTheEnginesOwnWorldIsTheOnePutInPlaceThere) {
  const std::string own = own_world_script();
  const std::string brought = bounded_function("x", 7, Evaluator::brought, kOwnEvaluatorName);
  const auto call = brought.rfind("(0, () => (");
  ASSERT_NE(call, std::string::npos);
  const std::string evaluator = brought.substr(std::string_view("(tarnMark) => ").size(),
                                               call - std::string_view("(tarnMark) => ").size());
  EXPECT_TRUE(own.ends_with(evaluator + ";")) << evaluator.substr(evaluator.size() - 200);
  EXPECT_NE(evaluator.find("tarnPageTime"), std::string::npos);
  EXPECT_EQ(bounded_function("x", 7, Evaluator::brought, "E").find("tarnPageTime"), std::string::npos);
}

TEST(GetExpr, TheExpressionForEachWord) {
  struct Case {
    std::string_view what;
    std::optional<std::string_view> selector, name;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"url", std::nullopt, std::nullopt, "location.href"},
      {"url", "#x", "n", "location.href"},
      {"title", std::nullopt, std::nullopt, "document.title"},
      {"html", std::nullopt, std::nullopt, "document.documentElement.outerHTML"},
      {"html", "#x", std::nullopt,
       R"((function(){var el=document.querySelector("#x");return el?el.outerHTML:null;})())"},
      {"text", "#x", std::nullopt,
       R"((function(){var el=document.querySelector("#x");return el?el.innerText:null;})())"},
      {"value", "input[name=\"q\"]", std::nullopt,
       R"((function(){var el=document.querySelector("input[name=\"q\"]");return el?el.value:null;})())"},
      {"attr", "a", "href",
       R"((function(){var el=document.querySelector("a");return el?el.getAttribute("href"):null;})())"},
      {"attr", "a", std::nullopt,
       R"((function(){var el=document.querySelector("a");return el?el.getAttribute(""):null;})())"},
      {"count", "li", std::nullopt, R"(document.querySelectorAll("li").length)"},
      {"text", std::nullopt, std::nullopt, std::nullopt},
      {"value", std::nullopt, std::nullopt, std::nullopt},
      {"attr", std::nullopt, "href", std::nullopt},
      {"count", std::nullopt, std::nullopt, std::nullopt},
      {"URL", std::nullopt, std::nullopt, std::nullopt},
      {"styles", "a", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = get_expr(c.what, c.selector, c.name);
    EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt) << c.what;
  }
}

TEST(LogExpr, NameAndClearFlag) {
  EXPECT_EQ(log_expr("console", false),
            R"((function(){var l=window.__tarnLog;if(!l)return [];var r=l["console"].slice();)"
            R"(if(false)l["console"].length=0;return r;})())");
  EXPECT_EQ(count(log_expr("errors", true), R"(l["errors"])"), 2u);
  EXPECT_NE(log_expr("errors", true).find("if(true)"), std::string::npos);
}

TEST(LinkAtExpr, CoordinatesAsFixedFiniteNumbers) {
  EXPECT_NE(link_at_expr(10.5, -3).find("elementFromPoint(10.5,-3)"), std::string::npos);
  EXPECT_NE(link_at_expr(std::nan(""), std::numeric_limits<double>::infinity()).find("elementFromPoint(0,0)"),
            std::string::npos);
  EXPECT_NE(link_at_expr(1e21, 1).find("elementFromPoint(1000000000000000000000,1)"), std::string::npos);
  EXPECT_NE(link_at_expr(0, 0).find("/^javascript:/i"), std::string::npos);
}

TEST(ElementScripts, ArgumentsWrittenAsLiterals) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> parts;  // each must appear
  };
  const Case cases[] = {
      {"focus", focus_expr("#a"), {R"(document.querySelector("#a"))", "el.focus();"}},
      {"fill", fill_expr("#a", "2024-01-02"),
       {R"(document.querySelector("#a"))", R"(const text = "2024-01-02";)", "HTMLTextAreaElement", "HTMLInputElement",
        "kind === 'color' ? false &&"}},
      {"fill with a color", fill_expr("#a", "red"), {R"(const text = "red";)", "kind === 'color' ? true &&"}},
      {"restore after a fill", fill_restore_expr("#a"), {R"(document.querySelector("#a"))", "Symbol.for('tarn.fill')"}},
      {"type with selector", type_expr("#a", "hi\n"), {R"(const sel = "#a";)", R"(for (const ch of "hi\n"))"}},
      {"type without selector", type_expr(std::nullopt, "x"), {"const sel = null;", "document.activeElement"}},
      {"press", press_expr("Tab", true, false, true, false),
       {R"(const key = "Tab";)", "const ctrl = true, alt = false, shift = true, meta = false;"}},
      {"press quote key", press_expr("\"", false, true, false, true),
       {R"(const key = "\"";)", "const ctrl = false, alt = true, shift = false, meta = true;"}},
      {"select", select_expr("#s", "b"), {R"(document.querySelector("#s"))", R"(const wanted = "b";)"}},
      {"scroll with selector", scroll_expr("#a", 0.5, -20),
       {R"(const sel = "#a";)", "window.scrollBy(0.5, -20);"}},
      {"scroll without selector", scroll_expr(std::nullopt, std::nan(""), 1e21),
       {"const sel = null;", "window.scrollBy(0, 1000000000000000000000);"}},
      {"hover", pointer_expr("#a", 0), {"i <= 0;", "if (0 === 2)"}},
      {"click", pointer_expr("#a", 1), {"i <= 1;", "if (1 === 2)"}},
      {"double click", pointer_expr("#a", 2), {"i <= 2;", "if (2 === 2)", "'dblclick'"}},
      {"geometry", geometry_expr("#a"), {R"(document.querySelector("#a"))", "visible"}},
      {"js click", js_click_expr("#a"), {R"(document.querySelector("#a"))", "el.click();"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.script.starts_with("\n(() => {\n")) << c.name;
    EXPECT_TRUE(c.script.ends_with("\n})()\n")) << c.name;
    EXPECT_FALSE(has_placeholder(c.script)) << c.name;
    for (const auto& p : c.parts) EXPECT_NE(c.script.find(p), std::string::npos) << c.name << ": " << p;
  }
}

// What a color field is given: one opaque color that no page decides.
TEST(FieldColour, OneOpaqueColourWhateverThePage) {
  const std::pair<std::string_view, bool> cases[] = {
      {"#ff8800", true},
      {"#F80", true},
      {" red ", true},
      {"RebeccaPurple", true},
      {"#ff8800ff", true},
      {"#f80f", true},
      {"rgb(255 136 0)", true},
      {"rgb(255, 136, 0)", true},
      {"rgba(255,136,0,1)", true},
      {"rgb(100% 50% 0% / 100%)", true},
      {"hsl(120deg 100% 50%)", true},
      {"hwb(0.5turn 10% 20%)", true},
      {"lab(50 20 30)", true},
      {"oklch(0.7 0.1 200 / 1)", true},
      {"color(display-p3 1 0 none)", true},
      {"rgb(1e2 0 .5)", true},
      // What a page's context decides.
      {"transparent", false},
      {"currentcolor", false},
      {"currentColor", false},
      {"inherit", false},
      {"initial", false},
      {"var(--x)", false},
      {"light-dark(red, blue)", false},
      {"Canvas", false},
      {"ButtonText", false},
      {"color-mix(in srgb, red, blue)", false},
      {"rgb(from red r g b)", false},
      {"rgb(calc(100) 0 0)", false},
      {"rgb(var(--r) 0 0)", false},
      // Not opaque: the field holds no transparency.
      {"#ff880080", false},
      {"#f808", false},
      {"rgb(255 0 0 / 50%)", false},
      {"rgba(255, 0, 0, 0.5)", false},
      {"hsl(0 100% 50% / none)", false},
      // Not a color at all.
      {"", false},
      {"nonsense", false},
      {"#ff88", false},
      {"#ff88g0", false},
      {"#ff88000", false},
      {"rgb(255 0)", false},
      {"rgb(255 0 0 0)", false},
      {"rgb(2em 0 0)", false},
      {"rgb(inf 0 0)", false},
      {"color(srgb)", false},
      {"color(unknown 1 0 0)", false},
      {"foo(1 2 3)", false},
      {"rgb(1 2 3", false},
  };
  for (const auto& [text, takes] : cases) EXPECT_EQ(field_colour(text), takes) << text;
}

TEST(Builders, HostileTextStaysInsideItsLiteral) {
  // Each builder with one text argument. Built with a hostile text and with
  // a plain one, the scripts differ only in that argument's literal.
  using Build = std::function<std::string(std::string_view)>;
  const std::pair<const char*, Build> builders[] = {
      {"focus", [](std::string_view s) { return focus_expr(s); }},
      {"fill selector", [](std::string_view s) { return fill_expr(s, "t"); }},
      {"fill text", [](std::string_view s) { return fill_expr("#a", s); }},
      {"field text", [](std::string_view s) { return field_text_expr(s); }},
      {"restore after a fill", [](std::string_view s) { return fill_restore_expr(s); }},
      {"type selector", [](std::string_view s) { return type_expr(s, "t"); }},
      {"type text", [](std::string_view s) { return type_expr("#a", s); }},
      {"press", [](std::string_view s) { return press_expr(s, false, false, false, false); }},
      {"select selector", [](std::string_view s) { return select_expr(s, "v"); }},
      {"select value", [](std::string_view s) { return select_expr("#a", s); }},
      {"scroll", [](std::string_view s) { return scroll_expr(s, 1, 2); }},
      {"pointer", [](std::string_view s) { return pointer_expr(s, 1); }},
      {"geometry", [](std::string_view s) { return geometry_expr(s); }},
      {"js click", [](std::string_view s) { return js_click_expr(s); }},
      {"get attr selector", [](std::string_view s) { return *get_expr("attr", s, "n"); }},
      {"get attr name", [](std::string_view s) { return *get_expr("attr", "#a", s); }},
      {"get count", [](std::string_view s) { return *get_expr("count", s, std::nullopt); }},
      {"log", [](std::string_view s) { return log_expr(s, true); }},
      {"statements", [](std::string_view s) { return wrap_statements(s); }},
      {"bounded script", [](std::string_view s) { return bounded_script(s, 1024, Evaluator::page); }},
      {"bounded script brought", [](std::string_view s) { return bounded_script(s, 1024, Evaluator::brought); }},
  };
  const std::string hostile = "\"); alert(1); (\"__SEL__ __TEXT__ __VALUE__ __NAME__ */ // \n\r\u2028</script>\\";
  const std::string plain = "plain";
  for (const auto& [name, build] : builders) {
    std::string a = build(hostile), b = build(plain);
    const std::string la = json_string(hostile), lb = json_string(plain);
    const std::size_t n = count(b, lb);
    ASSERT_GT(n, 0u) << name;
    EXPECT_EQ(count(a, la), n) << name;
    for (auto at = a.find(la); at != std::string::npos; at = a.find(la, at + 1)) a.replace(at, la.size(), "@");
    for (auto at = b.find(lb); at != std::string::npos; at = b.find(lb, at + 1)) b.replace(at, lb.size(), "@");
    EXPECT_EQ(a, b) << name;
  }
}

TEST(SnapshotExpr, InteractiveFlagInItsOnePlace) {
  const std::string on = snapshot_expr(true), off = snapshot_expr(false);
  EXPECT_EQ(count(on, "const INTERACTIVE = true;"), 1u);
  EXPECT_EQ(count(off, "const INTERACTIVE = false;"), 1u);
  EXPECT_EQ(count(on, "INTERACTIVE = "), 1u);
  EXPECT_FALSE(has_placeholder(on));
  EXPECT_TRUE(on.starts_with("\n(() => {\n"));
  EXPECT_TRUE(on.ends_with("\n})()\n"));
  EXPECT_NE(on.find("data-tarn-ref"), std::string::npos);
  EXPECT_NE(on.find("'password'"), std::string::npos);
}

TEST(PageLogScript, FixedText) {
  const std::string_view s = page_log_script();
  EXPECT_TRUE(s.starts_with("\n(() => {\n  if (window.__tarnLog) return;\n"));
  EXPECT_TRUE(s.ends_with("\n})()\n"));
  EXPECT_NE(s.find("list.length > 500"), std::string_view::npos);
  for (std::string_view event : {"'error'", "'unhandledrejection'"})
    EXPECT_NE(s.find("addEventListener(" + std::string(event)), std::string_view::npos) << event;
}

TEST(WellFormedJson, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("plain")", R"("plain")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},          // a pair stays
      {R"("\ud83d")", R"("\ufffd")"},                      // high alone
      {R"("\ude00x")", R"("\ufffdx")"},                    // low alone
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},          // high, then no low
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
      {R"("\\ud83d")", R"("\\ud83d")"},                    // an escaped backslash, then text
      {R"("\\\ud83d")", R"("\\\ufffd")"},
      {R"({"\ud800":"\uDFFF"})", R"({"\ufffd":"\ufffd"})"},
      {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
      {R"("\u12")", R"("\u12")"},                          // broken: left for the reader
      {R"("\)", R"("\)"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(well_formed_json(in), want) << in;
}

}  // namespace
