// SPDX-License-Identifier: GPL-2.0-only
// The reports of a scenario run: a JUnit XML file for CI systems (the
// scenario a test suite, each step a test case) and an HTML page that shows
// every step with the frame after it.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "uisim/scenario_runner.h"

namespace uisim::scenario {

namespace {

// Text for XML and HTML alike: the markup characters as references, the
// control characters XML cannot carry as \xHH.
std::string escaped(const std::string &text)
{
    std::string out;
    // The type must be unsigned: where char is signed, the bytes of UTF-8 text would be negative,
    // pass the test for c < 0x20 and come out as hexadecimal. As it is they go through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Line feeds and tabs stay as they are, so logs keep their layout. An escape byte
            // becomes the four characters \x1b, and a carriage return \x0d.
            if (c < 0x20 && c != '\n' && c != '\t') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string step_name(const ScenarioRecord &record, size_t index)
{
    // The index must be below the number of steps; it may be past the results, since steps that
    // did not run are named too.
    const ScenarioStep &step = (*record.steps)[index];
    return "line " + std::to_string(step.line) + ": " + step.source;
}

std::string log_text(const ScenarioRecord &record)
{
    std::string text;
    for (const std::string &line : record.log_tail)
        text += line + "\n";
    return text;
}

bool failed(const ScenarioRecord &record)
{
    // Only the last result is looked at, which relies on a run ending at its first failed step. A
    // failure with more results after it would not count here. No results and no start error count
    // as not failed.
    return !record.start_error.empty() || (!record.results.empty() && !record.results.back().passed);
}

bool write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    // The flush comes before the state is read, so a write that fails late, as on a full disk, is
    // reported too. A file that could not be opened also ends here as false.
    return static_cast<bool>(out.flush());
}

}  // namespace

bool write_junit(const std::string &path, const ScenarioRecord &record)
{
    const size_t steps = record.steps->size();
    std::ostringstream xml;
    // The totals must agree with the test cases written below. With 5 steps and 3 results, the
    // last one failed, they are 5 tests, 1 failure and 2 skipped. A failed start counts as 1 test
    // and 1 failure, with none skipped.
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites>\n"
        << "<testsuite name=\"" << escaped(record.file) << "\" tests=\""
        << (record.start_error.empty() ? steps : 1) << "\" failures=\"" << (failed(record) ? 1 : 0)
        << "\" errors=\"0\" skipped=\"" << (record.start_error.empty() ? steps - record.results.size() : 0)
        << "\" time=\"" << seconds_text(record.seconds) << "\">\n";
    // When the terminal did not start, one case named "start" stands in for the steps, and the
    // condition of the loop below keeps them out.
    if (!record.start_error.empty()) {
        xml << "<testcase classname=\"" << escaped(record.file) << "\" name=\"start\" time=\"0\">\n"
            << "<failure message=\"" << escaped(record.start_error) << "\"/>\n"
            << "<system-out>" << escaped(log_text(record)) << "</system-out>\n</testcase>\n";
    }
    for (size_t i = 0; record.start_error.empty() && i < steps; ++i) {
        xml << "<testcase classname=\"" << escaped(record.file) << "\" name=\""
            << escaped(step_name(record, i)) << "\" time=\""
            << seconds_text(i < record.results.size() ? record.results[i].seconds : 0) << "\">";
        // The steps past the end of the results did not run. This test has to come first, because
        // the next branch indexes the results.
        if (i >= record.results.size()) {
            xml << "<skipped message=\"an earlier step failed\"/>";
        } else if (!record.results[i].passed) {
            // The message is written twice because an XML parser turns line breaks in an attribute
            // into spaces, while the element's text keeps them.
            xml << "\n<failure message=\"" << escaped(record.results[i].error) << "\">"
                << escaped(record.results[i].error) << "</failure>\n"
                << "<system-out>" << escaped(log_text(record)) << "</system-out>\n";
        }
        xml << "</testcase>\n";
    }
    xml << "</testsuite>\n</testsuites>\n";
    return write_file(path, xml.str());
}

// Writes index.html into the folder, which must exist already. The pictures are only linked, not
// copied.
bool write_html_report(const fs::path &dir, const ScenarioRecord &record)
{
    // Already escaped, so it goes into the page as it is; escaping it again would show the
    // references as text.
    const std::string title = escaped(record.file) + (failed(record) ? ": failed" : ": passed");
    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << title
         << "</title>\n<style>\n"
         << "body { font-family: sans-serif; margin: 1em; }\n"
         << ".strip { display: flex; flex-wrap: wrap; gap: 12px; }\n"
         << ".step { border: 2px solid #8a8; padding: 6px; width: 340px; }\n"
         << ".step.failed { border-color: #d33; }\n"
         << ".step.skipped { border-color: #bbb; color: #888; }\n"
         << "code { display: block; white-space: pre-wrap; word-break: break-all; }\n"
         << "img { image-rendering: pixelated; width: 320px; height: 256px; display: block; margin-top: 4px; "
            "}\n"
         << ".pictures img { width: 160px; height: 128px; display: inline-block; }\n"
         << "</style>\n</head>\n<body>\n<h1>" << title << "</h1>\n";
    if (!record.start_error.empty())
        html << "<p class=\"error\">The simulated terminal did not start: " << escaped(record.start_error)
             << "</p>\n";
    html << "<div class=\"strip\">\n";
    for (size_t i = 0; i < record.steps->size(); ++i) {
        // Null stands for a step that did not run, so each use below tests it first.
        const StepResult *result = i < record.results.size() ? &record.results[i] : nullptr;
        // The word is both the label and the CSS class. "passed" has no style rule of its own and
        // keeps the border of .step.
        const char *state = !result ? "skipped" : result->passed ? "passed" : "failed";
        html << "<div class=\"step " << state << "\" id=\"step-" << i + 1 << "\">\n<b>" << i + 1 << ". "
             << state << "</b> <code>" << escaped(step_name(record, i)) << "</code>\n";
        if (result && !result->passed)
            html << "<p>" << escaped(result->error) << "</p>\n";
        // Only the file name is linked, so the browser looks for the frame beside index.html.
        if (result && !result->frame.empty())
            html << "<img src=\"" << escaped(result->frame.filename().string())
                 << "\" alt=\"the frame after step " << i + 1 << "\">\n";
        if (result && !result->pictures.empty()) {
            // The caption relies on the order of the pictures: expect_frame lists the PNG, then
            // the actual frame, then the difference.
            html << "<div class=\"pictures\">expected, seen, differences:<br>";
            for (const fs::path &picture : result->pictures)
                html << "<img src=\"" << escaped(picture.filename().string()) << "\" alt=\""
                     << escaped(picture.filename().string()) << "\">";
            html << "</div>\n";
        }
        html << "</div>\n";
    }
    html << "</div>\n";
    // Covers a failed start as well as a failed step; a run that passed shows no log.
    if (failed(record))
        html << "<h2>The last log lines</h2>\n<pre>" << escaped(log_text(record)) << "</pre>\n";
    html << "</body>\n</html>\n";
    return write_file(dir / "index.html", html.str());
}

}  // namespace uisim::scenario
