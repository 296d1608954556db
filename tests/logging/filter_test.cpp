/*
 * Checks which log events a filter lets through, for the built-in filter, for parsed directives
 * and for the value of an environment variable. The tables give directives as text, and filter_for
 * turns them into a filter that is then probed with levels and targets. Parsing is strict and
 * returns an error for the whole text, while env_filter answers unreadable text with the default
 * filter. Those filters are compared by their decisions over a fixed set of events.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/test_env.hpp"

namespace tavik::logging {
namespace {

using log::Level;

// One question to a filter and the answer it must give.
struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

struct FilterCase {
  std::string_view directives;  // "<default>" for the built-in filter
  std::vector<Probe> probes;
};

Filter filter_for(std::string_view directives) {
  if (directives == "<default>") return default_filter();
  auto filter = parse_filter(directives);
  EXPECT_TRUE(filter.has_value()) << directives;
  // EXPECT lets the test run on after a failed parse, so an empty filter is returned here and the
  // result is never dereferenced without a value.
  return filter ? std::move(*filter) : Filter();
}

TEST(Filter, LetsThroughWhatTheMostSpecificDirectiveAllows) {
  // The longest matching target decides, wherever it stands in the text. With
  // "tavik_lib::db=debug,warn", the target tavik_lib::db::pool gets debug from the named
  // directive, while tavik_lib::dbx is no child of it and falls back to the bare warn. The last
  // case shows that blanks and empty pieces are skipped and that levels ignore case but targets do
  // not.
  const std::vector<FilterCase> cases = {
      {"<default>",
       {{Level::Info, "tavik_lib", true},
        {Level::Info, "tavik_lib::db", true},
        {Level::Debug, "tavik_lib::db", false},
        {Level::Info, "tavik", true},
        {Level::Info, "tavik::ui", true},
        {Level::Debug, "tavik", false},
        {Level::Info, "tavikfoo", false},  // a prefix matches whole path components only
        {Level::Warn, "tavikfoo", true},
        {Level::Info, "curl", false},
        {Level::Warn, "curl", true},
        {Level::Error, "curl::multi", true},
        {Level::Warn, "gtk", true},
        {Level::Info, "gtk", false},
        {Level::Warn, "glib::gobject", true},
        {Level::Info, "webkit", false},
        {Level::Error, "xcb", false},
        {Level::Error, "xcb::shm", false},
        {Level::Error, "xcbfoo", true}}},
      {"debug",
       {{Level::Debug, "tavik_lib::db", true},
        {Level::Debug, "gtk", true},
        {Level::Debug, "xcb", true},
        {Level::Debug, "anything", true},
        {Level::Trace, "tavik_lib", false}}},
      {"tavik_lib::db=debug,warn",
       {{Level::Debug, "tavik_lib::db", true},
        {Level::Debug, "tavik_lib::db::pool", true},
        {Level::Debug, "tavik_lib::dbx", false},
        {Level::Info, "tavik_lib", false},
        {Level::Warn, "tavik_lib", true},
        {Level::Warn, "xcb", true}}},
      // "tavik" and "tavik_lib" are different modules: one directive never reaches the other, and targets no
      // directive names log nothing when there is no bare level.
      {"tavik=debug",
       {{Level::Debug, "tavik", true},
        {Level::Debug, "tavik::tray", true},
        {Level::Debug, "tavik_lib::db", false},
        {Level::Error, "tavik_lib", false},
        {Level::Error, "curl", false}}},
      {"tavik_lib=trace,tavik_lib::db=off",
       {{Level::Trace, "tavik_lib::agent", true},
        {Level::Error, "tavik_lib::db", false},
        {Level::Error, "tavik_lib::db::pool", false}}},
      {"off", {{Level::Error, "tavik_lib", false}, {Level::Error, "gtk", false}}},
      {"warn,error", {{Level::Warn, "x", false}, {Level::Error, "x", true}}},  // the later bare level wins
      {" TAVIK_LIB::DB = Debug , info ,",
       {{Level::Debug, "TAVIK_LIB::DB", true}, {Level::Debug, "tavik_lib::db", false}, {Level::Info, "x", true}}},
  };
  // The filter is built once for a case and asked repeatedly, so its answers must not depend on
  // earlier questions.
  for (const auto& c : cases) {
    const Filter filter = filter_for(c.directives);
    for (const auto& probe : c.probes) {
      EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.passes)
          << "filter \"" << c.directives << "\", level " << static_cast<int>(probe.level) << ", target "
          << probe.target;
    }
  }
}

TEST(Filter, RefusesTextThatIsNotADirective) {
  // One bad piece refuses the whole text, as in "info,loud". A word without "=" must be a level,
  // which is why "tavik_lib" alone is refused and not taken for a target.
  for (const std::string_view text : {"loud", "info,loud", "tavik_lib=verbose", "=debug", "tavik_lib=", "a=b=c",
                                      "tavik_lib", "tavik lib=debug", "tavik_lib[span]=debug", "warn;info"}) {
    const auto filter = parse_filter(text);
    ASSERT_FALSE(filter.has_value()) << text;
    EXPECT_EQ(filter.error().kind(), ErrorKind::InvalidInput) << text;
  }
  // The message quotes just the piece that failed, without the blanks around it.
  EXPECT_EQ(parse_filter("info, loud ,debug").error().message(),
            TavikError::invalid_input("invalid log directive \"loud\"").message());
}

// What a filter decides for a fixed spread of events, to compare two filters.
std::vector<bool> decisions(const Filter& filter) {
  std::vector<bool> out;
  // Five levels times seven targets give 35 answers. The targets include some that the default
  // filter treats differently, such as xcb, so it can be told from "debug" or "off".
  for (const auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    for (const std::string_view target : {"tavik", "tavik::ui", "tavik_lib", "tavik_lib::db", "gtk", "xcb", "curl"})
      out.push_back(filter.enabled(level, target));
  return out;
}

TEST(EnvFilter, ReplacesTheDefaultOnlyWhenEveryPieceReads) {
  struct Case {
    std::optional<std::string> value;
    std::string_view expected;  // "<default>", or directives
  };
  // An unset variable and an empty one differ: the first keeps the default, the second silences
  // everything. One unreadable piece discards the good ones too, so "loud,tavik_lib=debug,info"
  // does not end up as debug for tavik_lib.
  const std::vector<Case> cases = {
      {std::nullopt, "<default>"},
      {"", "off"},   // set but empty: nothing passes
      {",", "off"},  // only empty pieces: no directives, nothing passes
      {"debug", "debug"},
      {"tavik_lib::db=debug,warn", "tavik_lib::db=debug,warn"},
      {"loud,tavik_lib=debug,info", "<default>"},
      {"tavik_lib=verbose,debug", "<default>"},
      {"tavik_lib=debug,\xff\xfe", "<default>"},     // not valid UTF-8
      {"tavik_lib=debug,caf\xc3\xa9", "<default>"},  // valid UTF-8, but no target
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so env_filter() has to be called while it is in scope.
    const testing::ScopedEnv env("TAVIK_LOG", c.value);
    EXPECT_EQ(decisions(env_filter()), decisions(filter_for(c.expected))) << (c.value ? *c.value : "<unset>");
  }
}

}  // namespace
}  // namespace tavik::logging
