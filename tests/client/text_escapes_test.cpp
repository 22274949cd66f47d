// SPDX-License-Identifier: GPL-2.0-only
// The text escapes of uictl and of the scenarios' quoted words, against the
// case file that the page's console decoder is tested with too.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text_escapes.h"
#include "uisim/scenario.h"

namespace {

nlohmann::json escape_cases()
{
    std::ifstream in(ESCAPE_CASES);
    return nlohmann::json::parse(in);
}

std::string bytes_of(const nlohmann::json &values)
{
    std::string bytes;
    for (int b : values)
        bytes += static_cast<char>(b);
    return bytes;
}

// The word of `send T "TEXT"`, or the parser's error.
std::string scenario_word(const std::string &text)
{
    std::vector<uisim::ScenarioStep> steps;
    std::string error;
    if (!uisim::parse_scenario("send T \"" + text + "\"\n", steps, error))
        return "error: " + error;
    return steps.at(0).words.at(2).text;
}

TEST(TextEscapes, DecodedTheSameByTheToolsAndTheScenarios)
{
    const nlohmann::json cases = escape_cases();
    for (const auto &row : cases.at("decoded")) {
        const std::string text = row.at(0);
        SCOPED_TRACE(text);
        EXPECT_EQ(uitools::unescape(text), bytes_of(row.at(1)));
        EXPECT_EQ(scenario_word(text), bytes_of(row.at(1)));
    }
}

TEST(TextEscapes, ABackslashOfNoEscapeIsKeptByTheToolsAndRefusedByTheScenarios)
{
    const nlohmann::json cases = escape_cases();
    for (const std::string text : cases.at("kept")) {
        SCOPED_TRACE(text);
        EXPECT_EQ(uitools::unescape(text), text);
        EXPECT_EQ(scenario_word(text).rfind("error: ", 0), 0u) << scenario_word(text);
    }
}

}  // namespace
