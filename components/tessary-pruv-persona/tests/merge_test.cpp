/*
 * Table-driven checks of the persona config merge. merge_behavioral_config must lay persona keys
 * over the defaults one level deep, and resolve_persona_config must turn a persona plus optional
 * defaults into typed MergedSettings. Each row is written as JSON text and parsed, so results are
 * compared as JSON values rather than as strings. The first test also proves that the merge leaves
 * both inputs untouched. The second shows that a persona value of the wrong type yields that
 * field's MergedSettings default instead of falling back to the defaults' value.
 */
#include <gtest/gtest.h>

#include "tessary_pruv_persona/merge.hpp"

namespace tessary_pruv_persona {
namespace {

using platform::json;

// Parses a row's JSON text so each case can be written as a literal; every row therefore has to
// hold valid JSON, and the text "null" stands for a JSON null.
json j(const char* text) { return json::parse(text); }

TEST(MergeBehavioralConfig, Table) {
  struct Case {
    const char* persona;
    const char* defaults;
    const char* merged;
  };
  // Rows one to four trace the rules: a persona key replaces the default's, a persona null keeps
  // the default, and a persona null for a key the defaults lack is dropped ({"x":null} over
  // {"model":null} gives {"model":null}).
  const Case cases[] = {
      {R"({"model":"b"})", R"({"model":"a"})", R"({"model":"b"})"},
      {R"({"name":"p"})", R"({"model":"a"})", R"({"model":"a","name":"p"})"},
      {R"({"model":null})", R"({"model":"a"})", R"({"model":"a"})"},
      {R"({"x":null})", R"({"model":null})", R"({"model":null})"},
      // Shallow: an inner object is taken whole.
      {R"({"triggers":{"keywords":["x"]}})", R"({"triggers":{"mentions":false}})",
       R"({"triggers":{"keywords":["x"]}})"},
      // Defaults that are not an object: the persona unchanged, nulls kept.
      {R"({"model":null,"a":1})", R"([1,2])", R"({"a":1,"model":null})"},
      {R"({"a":1})", "null", R"({"a":1})"},
      // A persona that is not an object: the defaults, whatever they are.
      {R"("text")", R"([1])", R"([1])"},
      {"null", R"({"model":"a"})", R"({"model":"a"})"},
  };
  for (const auto& c : cases) {
    json persona = j(c.persona);
    json defaults = j(c.defaults);
    // Copies taken before the call, so the two checks below can show that merge_behavioral_config
    // reads its inputs without modifying them.
    json before_p = persona, before_d = defaults;
    // The streamed pair names the failing row, because every row reports from this same assertion.
    EXPECT_EQ(merge_behavioral_config(persona, defaults), j(c.merged))
        << c.persona << " over " << c.defaults;
    EXPECT_EQ(persona, before_p);
    EXPECT_EQ(defaults, before_d);
  }
}

TEST(ResolvePersonaConfig, Table) {
  struct Case {
    const char* label;
    const char* persona;
    const char* defaults;  // nullptr: absent
    MergedSettings expected;
  };
  // Builds an expected MergedSettings from a default-constructed value and lets the lambda set
  // only the fields a row cares about, so every other field must still equal its default.
  auto settings = [](auto&& fill) {
    MergedSettings s;
    fill(s);
    return s;
  };
  // Read together, the rows show these rules. Text is kept untrimmed (" a "), and a present
  // persona value of the wrong type hides the default. Triggers are taken whole, with missing or
  // mistyped members at their TriggerSettings defaults. Token counts must be non-negative integers
  // (0 kept, -3 and 1.5 dropped). An integer temperature reads as 1.0, and subscribe keeps only
  // its string entries.
  const Case cases[] = {
      {"nothing anywhere", R"({})", nullptr, MergedSettings{}},
      {"persona model wins", R"({"model":"b"})", R"({"model":"a"})",
       settings([](auto& s) { s.model = "b"; })},
      {"default model", R"({})", R"({"model":" a "})", settings([](auto& s) { s.model = " a "; })},
      {"model of wrong type", R"({"model":5})", R"({"model":"a"})", MergedSettings{}},
      {"triggers taken whole", R"({"triggers":{"keywords":["x"]}})",
       R"({"triggers":{"mentions":false}})",
       settings([](auto& s) { s.triggers = TriggerSettings{true, {"x"}, false}; })},
      {"default triggers", R"({})", R"({"triggers":{"mentions":false,"all_messages":true}})",
       settings([](auto& s) { s.triggers = TriggerSettings{false, {}, true}; })},
      {"empty triggers", R"({"triggers":{}})", nullptr,
       settings([](auto& s) { s.triggers = TriggerSettings{}; })},
      {"triggers of wrong type", R"({"triggers":[1]})", R"({"triggers":{}})", MergedSettings{}},
      {"trigger members of wrong type", R"({"triggers":{"mentions":1,"keywords":"k","all_messages":null}})",
       nullptr, settings([](auto& s) { s.triggers = TriggerSettings{}; })},
      {"switches default", R"({})", R"({})", MergedSettings{}},
      {"switches set", R"({"thread_replies":false})", R"({"broadcast_replies":true})",
       settings([](auto& s) {
         s.thread_replies = false;
         s.broadcast_replies = true;
       })},
      {"zero tokens kept", R"({"max_context_tokens":0})", nullptr,
       settings([](auto& s) { s.max_context_tokens = 0; })},
      {"negative tokens dropped", R"({"max_context_tokens":-3})", R"({"max_context_tokens":9})",
       MergedSettings{}},
      {"fractional tokens dropped", R"({})", R"({"max_context_tokens":1.5})", MergedSettings{}},
      {"integer temperature", R"({"temperature":1})", nullptr,
       settings([](auto& s) { s.temperature = 1.0; })},
      {"null temperature", R"({})", R"({"temperature":null})", MergedSettings{}},
      {"subscribe strings only", R"({"subscribe":["a",1,"b"]})", R"({"subscribe":["c"]})",
       settings([](auto& s) { s.subscribe = std::vector<std::string>{"a", "b"}; })},
      {"defaults-only subscribe", R"({})", R"({"subscribe":["c"]})",
       settings([](auto& s) { s.subscribe = std::vector<std::string>{"c"}; })},
      {"persona subscribe of wrong type hides default", R"({"subscribe":"a"})",
       R"({"subscribe":["c"]})", MergedSettings{}},
  };
  for (const auto& c : cases) {
    std::optional<json> defaults;
    // A null pointer in the row means the defaults are absent, which leaves the optional empty;
    // this differs from a JSON null or an empty object.
    if (c.defaults) defaults = j(c.defaults);
    MergedSettings got = resolve_persona_config(j(c.persona), defaults);
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

}  // namespace
}  // namespace tessary_pruv_persona
