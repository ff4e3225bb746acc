// The param readers, error forms, modifier words and wait limits that every
// browser method family shares.

#include "tarn_core/browser/method_params.hpp"
#include "tarn_core/browser/screenshot.hpp"
#include "tarn_core/browser/wait.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;
namespace cb = tarn_core::browser;

// Checks the pure helpers behind the browser methods: reading JSON params, wording errors, judging
// what a page script reported about an element or a fill, and deciding when a wait is over. None
// of them needs an engine or a page, so each test is a table of JSON inputs with the exact value
// or error expected. The readers answer nullopt for a value of the wrong type, and the helpers
// built on them turn that into a default or an InvalidParams error.
TEST(SharedParams, Readers) {
  // The numbers sit on type edges: `u` is the largest unsigned 64-bit value, and `big` is 2^63,
  // one more than a signed 64-bit integer can hold.
  const json p = {{"s", "text"},     {"n", 1.5},         {"i", -3},           {"u", 18446744073709551615ull},
                  {"big", 9223372036854775808ull},       {"t", true},         {"f", false},
                  {"null", nullptr}, {"neg", -1},        {"zero", 0},         {"strnum", "2"}};
  EXPECT_EQ(cb::pstr(p, "s"), "text");
  EXPECT_EQ(cb::pstr(p, "n"), std::nullopt);
  EXPECT_EQ(cb::pstr(p, "null"), std::nullopt);
  // Params that are not an object have no members, even when an array holds the key's own text.
  EXPECT_EQ(cb::pstr(json::array({"s"}), "s"), std::nullopt);

  EXPECT_TRUE(cb::flag(p, "t"));
  // Only a JSON true sets a flag; a string or a number is not converted.
  for (auto key : {"f", "s", "n", "missing", "zero"}) EXPECT_FALSE(cb::flag(p, key)) << key;

  EXPECT_EQ(cb::number(p, "n"), 1.5);
  EXPECT_EQ(cb::number(p, "i"), -3.0);
  // A double cannot hold this value exactly; the literal and the reader's result both round to
  // 2^64, so they compare equal.
  EXPECT_EQ(cb::number(p, "u"), 18446744073709551615.0);
  EXPECT_EQ(cb::number(p, "strnum"), std::nullopt);

  EXPECT_EQ(cb::integer(p, "i"), -3);
  EXPECT_EQ(cb::integer(p, "zero"), 0);
  EXPECT_EQ(cb::integer(p, "n"), std::nullopt);
  // 2^63 must be refused here, since a plain conversion to a signed integer would turn it
  // negative.
  EXPECT_EQ(cb::integer(p, "big"), std::nullopt);
  EXPECT_EQ(cb::integer(p, "strnum"), std::nullopt);

  EXPECT_EQ(cb::count(p, "u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cb::count(p, "zero"), 0u);
  EXPECT_EQ(cb::count(p, "neg"), std::nullopt);
  EXPECT_EQ(cb::count(p, "n"), std::nullopt);
  EXPECT_EQ(cb::count(json(5), "n"), std::nullopt);
}

TEST(SharedParams, EachFamilyWordsAMissingParamItsOwnWay) {
  struct Case {
    json params;
    cb::Missing words;
    std::string want;  // the value, or the error's message
  };
  // An empty string counts as present. A number, a null, an absent key and params that are not an
  // object all count as missing, and only the wording differs between the families.
  const Case cases[] = {
      {{{"url", "x"}}, cb::Missing::brief, "x"},
      {{{"url", ""}}, cb::Missing::named, ""},
      {{{"url", 5}}, cb::Missing::brief, "missing `url`"},
      {{{"url", nullptr}}, cb::Missing::named, "missing required param `url`"},
      {json::object(), cb::Missing::brief, "missing `url`"},
      {json(nullptr), cb::Missing::named, "missing required param `url`"},
      {json::array({"url"}), cb::Missing::brief, "missing `url`"},
  };
  for (const auto& c : cases) {
    auto got = cb::req(c.params, "url", c.words);
    if (got) {
      EXPECT_EQ(*got, c.want) << c.params.dump();
      continue;
    }
    // Compares the whole error, so the code must be InvalidParams as well as the words right.
    EXPECT_EQ(got.error(), (RpcError{RpcErrorCode::InvalidParams, c.want})) << c.params.dump();
  }
}

TEST(SharedParams, ErrorFormsAndFoundElements) {
  EXPECT_EQ(cb::err_invalid("x").code, RpcErrorCode::InvalidParams);
  EXPECT_EQ(cb::err_not_found("x").code, RpcErrorCode::NotFound);
  EXPECT_EQ(cb::err_unsupported("x").code, RpcErrorCode::Unsupported);
  EXPECT_EQ(cb::err_internal("x"), (RpcError{RpcErrorCode::Internal, "x"}));
  // `found` must be the boolean true; the cases below show that 1, "true" and answers that are not
  // objects all mean no element.
  EXPECT_TRUE(cb::element_found(json::parse(R"({"found":true,"x":1})"), "#a"));
  for (const char* v : {R"({"found":false})", R"({"found":1})", R"({"found":"true"})", "{}", "true", "null"})
    EXPECT_EQ(cb::element_found(json::parse(v), "#a").error(),
              (RpcError{RpcErrorCode::NotFound, "no element for `#a`"}))
        << v;
  // A reference that finds nothing is named as typed, and says how long
  // references last.
  EXPECT_EQ(cb::element_found(json::parse("{}"), "e10").error().message,
            "no element for `e10`: element references last until the page changes, so take a new snapshot");
  // A reference is a lower-case e followed by digits and nothing else. These targets come close
  // but do not qualify, so the message is left without the advice about snapshots.
  for (const char* target : {"e", "e1x", "E1", "#e10", "[data-tarn-ref=\"e1\"]"})
    EXPECT_EQ(cb::missing_element("nothing", target), "nothing") << target;
  EXPECT_EQ(cb::bad_selector("text=Slow report"),
            (RpcError{RpcErrorCode::InvalidParams, "not a valid CSS selector: `text=Slow report`"}));
}

TEST(SharedParams, ElementsNamedForInput) {
  const std::string unfocused = "it did not take the focus (hidden, disabled or inert?)";
  struct Case {
    const char* value;
    cb::Takes takes;
    std::string refusal;  // "code: message", empty when the element takes the input
  };
  // The checks go in a fixed order. A missing element is reported first. For text, an element that
  // cannot be edited comes next, with read-only named ahead of the tag, and the focus is looked at
  // last: the unfocused h1 is refused for its tag. Keys need only the focus, which is why a
  // focused button takes them.
  const Case cases[] = {
      {R"({"found":true,"focused":true,"editable":true,"tag":"input type=text"})", cb::Takes::text, ""},
      {R"({"found":true,"focused":true,"editable":false,"tag":"button"})", cb::Takes::keys, ""},
      {R"({"found":false})", cb::Takes::keys, "not_found: no element for `#a`"},
      {R"({"found":true,"focused":false,"editable":false,"tag":"h1"})", cb::Takes::text,
       "invalid_params: `#a` cannot take text: <h1> is not a text field or editable content"},
      {R"({"found":true,"focused":true,"editable":false,"readonly":true,"tag":"input type=text"})", cb::Takes::text,
       "invalid_params: `#a` cannot take text: it is read-only"},
      {R"({"found":true,"focused":false,"editable":true,"tag":"textarea"})", cb::Takes::text,
       "invalid_params: `#a` cannot take text: " + unfocused},
      {R"({"found":true,"focused":false,"editable":false,"tag":"h1"})", cb::Takes::keys,
       "invalid_params: `#a` cannot take keys: " + unfocused},
      // A value that does not say counts as a refusal.
      {R"({"found":true})", cb::Takes::text,
       "invalid_params: `#a` cannot take text: it is not a text field or editable content"},
      {R"({"found":true})", cb::Takes::keys, "invalid_params: `#a` cannot take keys: " + unfocused},
  };
  for (const auto& c : cases) {
    auto r = cb::takes_input(json::parse(c.value), "#a", c.takes);
    // Folds success and failure into one string, so a single column of the table covers both.
    EXPECT_EQ(r ? std::string() : std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message,
              c.refusal)
        << c.value;
  }
}

// A fill answers what the field holds, or fails when it took none of the
// text (the caller then puts the field back).
TEST(SharedParams, WhatAFillCameTo) {
  const std::string typed = "invalid_params: `#a` took none of the text: the page turned it away as it was typed";
  struct Case {
    // The field's value before the fill, or null when it could not be read.
    const char* before;  // JSON
    // What was really put into the field, which can differ from the text asked for: "red" is given
    // to a colour field as "#ff0000".
    std::string gave;
    const char* held;  // JSON
    std::string text;
    cb::Given given;
    std::string answer;  // the answer's JSON, or "code: message"
  };
  // `filled` counts characters of the held value, not bytes: h, é and the emoji make 3, though
  // they take 7 bytes in UTF-8. `value` is added only when the field holds something other than
  // the text asked for, so "abcdef" cut to "ab" answers 2 and "ab". An unchanged field means
  // failure unless it already held what was given: "#ff0000" over "#ff0000" succeeds even though
  // the text was "red".
  const Case cases[] = {
      {R"("")", "abc", R"("abc")", "abc", cb::Given::typed, R"({"filled":3})"},
      {R"("old")", "h\u00e9\U0001F600", "\"h\u00e9\U0001F600\"", "h\u00e9\U0001F600", cb::Given::typed,
       R"({"filled":3})"},
      // The page cut, filtered or reworded it: what the field holds is said.
      {R"("")", "abcdef", R"("ab")", "abcdef", cb::Given::typed, R"({"filled":2,"value":"ab"})"},
      {R"("x")", "a1b2", R"("12")", "a1b2", cb::Given::typed, R"({"filled":2,"value":"12"})"},
      {R"("#000000")", "#ff0000", R"("#ff0000")", "red", cb::Given::set, R"({"filled":7,"value":"#ff0000"})"},
      // Nothing landed: the page turned the edit away, or emptied the field.
      {R"("keep")", "abc", R"("keep")", "abc", cb::Given::typed, typed},
      {R"("")", "abc", R"("")", "abc", cb::Given::typed, typed},
      {R"("keep")", "abc", R"("")", "abc", cb::Given::typed, typed},
      {R"("2020-01-01")", "2024-01-02", R"("")", "2024-01-02", cb::Given::set,
       "invalid_params: `#a` took none of the text: the page turned it away as it was set"},
      {R"("#ff0000")", "#ff0000", R"("#ff0000")", "red", cb::Given::set, R"({"filled":7,"value":"#ff0000"})"},
      // Text it already held is text that landed.
      {R"("same")", "same", R"("same")", "same", cb::Given::typed, R"({"filled":4})"},
      {R"("")", "", R"("")", "", cb::Given::typed, R"({"filled":0})"},
      {R"("old")", "", R"("")", "", cb::Given::typed, R"({"filled":0})"},
      {R"("old")", "", R"("old")", "", cb::Given::typed, "invalid_params: `#a` was not emptied: the page kept its text"},
      // A field with nothing to read (gone, or not a field of text) is
      // counted by the text given; a before that is not known judges nothing.
      {R"("old")", "abc", "null", "abc", cb::Given::typed, R"({"filled":3})"},
      {"null", "abc", R"("abc")", "abc", cb::Given::typed, R"({"filled":3})"},
      {"null", "abc", R"("")", "abc", cb::Given::typed, typed},
  };
  for (const auto& c : cases) {
    // The value given and the text asked for go in separately: the first decides whether anything
    // landed, the second whether the answer must say what the field holds.
    auto r = cb::fill_outcome(json::parse(c.before), c.gave, json::parse(c.held), c.text, "#a", c.given);
    EXPECT_EQ(r ? r->dump() : std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message, c.answer)
        << c.before << " " << c.text << " " << c.held;
  }
}

TEST(SharedParams, ModifierWords) {
  // Matching ignores ASCII case but takes the whole word: a part of a word, a trailing space or a
  // non-ASCII letter gives none.
  const std::pair<std::string_view, cb::Modifier> cases[] = {
      {"alt", cb::Modifier::alt},      {"OPTION", cb::Modifier::alt},   {"Ctrl", cb::Modifier::ctrl},
      {"control", cb::Modifier::ctrl}, {"SHIFT", cb::Modifier::shift},  {"meta", cb::Modifier::meta},
      {"Cmd", cb::Modifier::meta},     {"command", cb::Modifier::meta}, {"super", cb::Modifier::meta},
      {"", cb::Modifier::none},        {"a", cb::Modifier::none},       {"ctr", cb::Modifier::none},
      {"shift ", cb::Modifier::none},  {"win", cb::Modifier::none},     {"\u00c4lt", cb::Modifier::none},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(cb::modifier_named(word), want) << word;
}

TEST(SharedWait, LimitsAndLoadStates) {
  struct Case {
    const char* params;
    std::uint64_t limit;
    std::string refusal;  // empty when the load state is accepted
  };
  // A timeout that is not a whole number of zero or more falls back to 5000 ms without an error,
  // while 0 and the largest value are kept as given. A load state that is not a string passes as
  // if absent; a string must match exactly, so upper-case `LOAD` is refused.
  const Case cases[] = {
      {"{}", 5000, ""},
      {R"({"timeout_ms":0})", 0, ""},
      {R"({"timeout_ms":18446744073709551615})", std::numeric_limits<std::uint64_t>::max(), ""},
      {R"({"timeout_ms":-1})", 5000, ""},
      {R"({"timeout_ms":1.5})", 5000, ""},
      {R"({"timeout_ms":"250"})", 5000, ""},
      {R"({"load_state":"networkidle"})", 5000, ""},
      {R"({"load_state":5})", 5000, ""},
      {R"({"load_state":"LOAD","timeout_ms":7})", 7,
       "unknown load state `LOAD`: use load, domcontentloaded or networkidle"},
  };
  for (const auto& c : cases) {
    const json params = json::parse(c.params);
    EXPECT_EQ(cb::wait_limit(params), c.limit) << c.params;
    // The load state is checked apart from the limit, so the last case still gets its limit of 7
    // although its state is refused.
    auto known = cb::check_load_state(params);
    if (c.refusal.empty()) EXPECT_TRUE(known) << c.params;
    else EXPECT_EQ(known.error(), (RpcError{RpcErrorCode::InvalidParams, c.refusal})) << c.params;
  }
  // Named for what it waited for, and still beginning as it always has.
  EXPECT_EQ(cb::wait_timed_out(5000, "selector `#done`"),
            (RpcError{RpcErrorCode::NotFound, "wait timed out after 5000 ms waiting for selector `#done`"}));
}

TEST(WaitDeadline, ComparesElapsedTimeWithTheLimit) {
  // Every check passes its own time, so the test needs no sleeping and does not depend on how fast
  // it runs.
  const auto t0 = tarn_core::async::Clock::now();
  const cb::WaitDeadline d(250, t0);
  EXPECT_EQ(d.elapsed_ms(t0), 0u);
  // A time before the start counts as 0; as an unsigned number a negative difference would wrap to
  // a huge one and end the wait at once.
  EXPECT_EQ(d.elapsed_ms(t0 - 1s), 0u);
  // Part milliseconds are dropped: 1999 us is 1 ms.
  EXPECT_EQ(d.elapsed_ms(t0 + 1999us), 1u);
  EXPECT_FALSE(d.passed(t0 + 249ms));
  // The limit itself counts as passed: 249 ms is still waiting, 250 ms is over.
  EXPECT_TRUE(d.passed(t0 + 250ms));
  // The largest limit works as no limit. A hundred years is about 3.2e12 ms, far below it, and
  // comparing elapsed time avoids adding a limit this large to a time point, which would overflow.
  const cb::WaitDeadline never(std::numeric_limits<std::uint64_t>::max(), t0);
  EXPECT_FALSE(never.passed(t0 + std::chrono::hours(24 * 365 * 100)));
  // A limit of 0 has passed at the very start.
  EXPECT_TRUE(cb::WaitDeadline(0, t0).passed(t0));
}

TEST(SharedScreenshot, TheImageTextOfAnAnswer) {
  struct Case {
    const char* answer;
    const char* key;
    std::string want;  // the text, or the error's message
  };
  // The image must be a string under the key asked for. An empty string is accepted as it is;
  // another key, another type or an answer that is not an object gives the same error.
  const Case cases[] = {
      {R"({"data":"iVBO"})", "data", "iVBO"},
      {R"({"png_base64":""})", "png_base64", ""},
      {R"({"png_base64":"iVBO"})", "data", "screenshot returned no data"},
      {R"({"data":5})", "data", "screenshot returned no data"},
      {R"({"data":null})", "data", "screenshot returned no data"},
      {R"("iVBO")", "data", "screenshot returned no data"},
      {"null", "data", "screenshot returned no data"},
  };
  for (const auto& c : cases) {
    auto got = cb::screenshot_data(json::parse(c.answer), c.key);
    if (got) {
      EXPECT_EQ(*got, c.want) << c.answer;
      continue;
    }
    // A bad answer is the engine's failure and not the caller's, hence Internal and not
    // InvalidParams.
    EXPECT_EQ(got.error(), (RpcError{RpcErrorCode::Internal, c.want})) << c.answer;
  }
}

}  // namespace
